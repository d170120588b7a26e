// A stand-in for the helper process in the scenarios that end it: it starts
// the test core through the core supervisor and then lives the way a scenario says.
// Everything it has logged is written to standard output when the process
// ends by itself: on its own way out, or from the supervisor's end of the
// process (the development-mode watcher's).
//
//   core_host SCENARIO CORE HOME [SECOND_HOME]
//     watch    start, then wait for the watcher to end this process; with
//              SECOND_HOME, the end first tries a start from it on another
//              thread, which must not get through before the process ends
//     restart  start, wait for the core's end to be logged, start a core
//              from SECOND_HOME, then wait
//     stop     start, wait 1 s, stop, then report whether a watcher runs
//     wait     start, then wait (to be killed by the test)
//     idle     start, wait 2 s, exit 3
//     busy_end start, keep six threads allocating and starting threads,
//              then end the way the stop control does, with exit code 5
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.hpp"
#include "common/process_end.hpp"
#include "common/text.hpp"
#include "core/launch.hpp"
#include "core/service_log.hpp"
#include "core/supervisor.hpp"
#include "protocol/names.hpp"
#include "win32/owners.hpp"

namespace {

constexpr DWORD kLongestLife = 45000;

void write_out(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// What the helper would own; reached from the supervisor's end of the
// process, which takes a plain function.
std::shared_ptr<helper::ServiceLog> the_log = std::make_shared<helper::ServiceLog>();
std::shared_ptr<helper::CoreSupervisor> supervisor;
// Who asks: this process's own user, as a client of the same user would be.
helper::ClientRef me;

void print_log() {
  for (const auto& entry : the_log->snapshot()) write_out("log: " + entry + "\n");
}

std::string start(const std::wstring& core, const std::wstring& home);

// The core and home of a start tried while the process ends (empty: none).
std::wstring start_at_end_core;
std::wstring start_at_end_home;
// How long the end gives that start: it takes well under a second once the
// slot is free.
constexpr DWORD kStartAtEndPatience = 5000;

void print_log_and_end(unsigned exit_code) {
  if (!start_at_end_home.empty()) {
    // A start that gets through now would record a core the ending process
    // leaves behind; it must wait for the slot the end holds.
    write_out("trying a start at the end\n");
    const win32::UniqueHandle starter(CreateThread(
        nullptr, 0, [](void*) -> DWORD { return start(start_at_end_core, start_at_end_home).empty() ? 0 : 1; },
        nullptr, 0, nullptr));
    if (!starter) write_out("cannot start the starter thread\n");
    if (starter) WaitForSingleObject(starter.get(), kStartAtEndPatience);
  }
  print_log();
  helper::end_this_process(exit_code);
}

int finish(int exit_code) {
  print_log();
  return exit_code;
}

bool first_core_exited() {
  for (const auto& entry : the_log->snapshot())
    if (entry.rfind("Core process exited", 0) == 0) return true;
  return false;
}

// Work of the kind a busy helper does: heap blocks of every size, and
// threads that come and go taking a lock.
[[noreturn]] void keep_busy(unsigned worker) {
  static std::mutex lock;
  for (unsigned round = 0;; ++round) {
    std::vector<void*> blocks;
    for (unsigned k = 0; k < 50; ++k) blocks.push_back(std::malloc(16 + (round * 7919 + k * 104729) % 70000));
    for (void* block : blocks) std::free(block);
    if (worker % 2 != 0) std::thread([] { const std::lock_guard held(lock); std::string text(1000, 'x'); }).join();
  }
}

std::string start(const std::wstring& core, const std::wstring& home) {
  const auto started =
      supervisor->start(helper::StartParams{helper::wide_to_utf8_lossy(core), "7890", helper::wide_to_utf8_lossy(home)},
                        *me);
  const std::string outcome = started ? std::string() : started.error();
  write_out("start: " + outcome + "\n");
  return outcome;
}

// The digest the helper would have pinned: the test core's own.
std::string digest_of(const std::wstring& path) {
  const win32::UniqueFile file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return {};
  auto digest = helper::file_sha256_hex(file.get());
  return digest ? *digest : std::string();
}

std::uint64_t size_of(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  const std::wstring scenario = argv[1];
  const std::wstring core = argv[2];
  const std::wstring home = argv[3];
  // Development mode follows the service name, as in the helper.
  helper::IdentityFacts facts;
  facts.service_name_variable = helper::environment_text(helper::SERVICE_NAME_VARIABLE);
  supervisor = std::make_shared<helper::CoreSupervisor>(
      helper::CoreSettings{digest_of(core), size_of(core), helper::resolve_dev_mode(facts)}, the_log,
      print_log_and_end);
  auto identity = helper::identify_this_process();
  if (!identity) {
    write_out("identity: " + identity.error() + "\n");
    return 2;
  }
  me = std::move(identity).value();
  if (!start(core, home).empty()) return finish(2);

  if (scenario == L"watch" && argc >= 5) {
    start_at_end_core = core;
    start_at_end_home = argv[4];
  } else if (scenario == L"restart" && argc >= 5) {
    // The second start comes once the watcher has seen the first core end,
    // well inside the 5 seconds it then waits.
    for (int pass = 0; pass < 400 && !first_core_exited(); ++pass) Sleep(50);
    write_out("watcher_running before second start: " + std::to_string(supervisor->watcher_running()) + "\n");
    if (!start(core, argv[4]).empty()) return finish(2);
  } else if (scenario == L"stop") {
    Sleep(1000);
    if (!supervisor->stop(*me)) return finish(2);
    // The watcher notices the empty slot at its next pass.
    for (int pass = 0; pass < 100 && supervisor->watcher_running(); ++pass) Sleep(100);
    write_out("watcher_running after stop: " + std::to_string(supervisor->watcher_running()) + "\n");
    return finish(3);
  } else if (scenario == L"busy_end") {
    for (unsigned worker = 0; worker < 6; ++worker) std::thread(keep_busy, worker).detach();
    Sleep(20 + static_cast<DWORD>(GetTickCount64() % 180));
    supervisor->stop_and_exit_process(5);
  } else if (scenario == L"idle") {
    Sleep(2000);
    return finish(3);
  }
  Sleep(kLongestLife);
  return finish(4);
}

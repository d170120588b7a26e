// Rows 1 to 5, 7, 8 and 11: the helper as a real service of the Wine
// prefix, measured from a client that plays the desktop runner.
// tools/bench.sh copies this program as CorviaTasvel.exe into a folder
// holding
//   helper.exe             the helper (admission on)
//   helperDev.exe          the same helper under a development name
//   CorviaTasvelCore.exe   the 32 MiB core the helper was built to pin
//   corvia_client.dll      the client DLL (row 8)
//   bare_pipe_server.exe   baseline of rows 5 and 7
//   minimal_service.exe    baseline of rows 1 and 4
// and runs it with HELPER_AUTH_KEY set to the key the services see.
//   CorviaTasvel.exe [--rows 1,2,3,4,5,7,8,11] [--rounds N] [--scale F]
// Prints ROW| and NOTE| lines (bench_common.hpp); exit code 1 when a
// measurement could not be made.
#include <windows.h>
#include <winternl.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "client/helper_client.hpp"
#include "common/text.hpp"
#include "core/checks.hpp"
#include "frames.hpp"
#include "protocol/auth.hpp"
#include "protocol/frame.hpp"
#include "protocol/methods.hpp"
#include "protocol/names.hpp"
#include "protocol/records.hpp"
#include "protocol/requests.hpp"
#include "service_setup.hpp"
#include "win32/owners.hpp"

namespace {

using win32::UniqueFile;
using win32::UniqueHandle;
using Clock = std::chrono::steady_clock;

constexpr char kMinimalServiceName[] = "CorviaTasvelBenchMinimal";
constexpr const char* kHelperPipe = helper::DEFAULT_PIPE_NAME;
constexpr char kBarePipe[] = "\\\\.\\pipe\\CorviaTasvel.BenchBare";
constexpr char kBareLargePipe[] = "\\\\.\\pipe\\CorviaTasvel.BenchBareLarge";
constexpr DWORD kHashChunk = 65536;
// A core is stopped once it runs, as the client stops one, not while it is
// still being loaded.
constexpr DWORD kCoreSettleMs = 300;

struct Options {
  std::set<int> rows{1, 2, 3, 4, 5, 7, 8, 11};
  bool any(std::initializer_list<int> wanted) const {
    return std::any_of(wanted.begin(), wanted.end(), [&](int row) { return rows.count(row) != 0; });
  }
  int rounds = 0;      // 0: each row's own default
  int rounds_or(int row_default) const { return rounds > 0 ? rounds : row_default; }
  double scale = 1.0;  // multiplies the request counts of row 5
};

std::wstring own_folder() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L"\\/"));
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "service_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------- services

// The key once more, for an owner of its own (a service's set-up, a client).
helper::AuthKey copy_of(const helper::AuthKey& key) { return helper::AuthKey::parse(key.to_text().view()).value(); }

// Every service this program installed goes again when it ends.
class InstalledServices {
 public:
  ~InstalledServices() {
    for (const auto& name : names_) static_cast<void>(helperctl::uninstall_service(name));
  }
  void install(const std::wstring& binary, std::optional<std::string> name, const helper::AuthKey& key) {
    helperctl::InstallOptions options;
    options.binary_path = binary;
    options.name = std::move(name);
    options.key = copy_of(key);
    static_cast<void>(helperctl::uninstall_service(options.name.value_or(helperctl::derived_service_name(binary))));
    auto installed = helperctl::install_service(options);
    if (!installed) fail(installed.error());
    names_.push_back(installed.value());
  }

 private:
  std::vector<std::string> names_;
};

void wait_for_pipe(const std::string& pipe_name) {
  const std::wstring pipe = helper::utf8_to_wide(pipe_name);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (WaitNamedPipeW(pipe.c_str(), 100) || GetLastError() == ERROR_SEM_TIMEOUT) return;
    Sleep(50);
  }
  fail("no pipe " + pipe_name);
}

// Starts a service and yields its process id.
DWORD start_service(const std::string& name) {
  auto status = helperctl::start_service(name);
  if (!status) fail(status.error());
  if (status.value().dwCurrentState != SERVICE_RUNNING) fail("service " + name + " did not start");
  return status.value().dwProcessId;
}

void stop_service(const std::string& name) {
  auto stopped = helperctl::stop_service(name);
  if (!stopped) fail(stopped.error());
}

struct WorkingSet {
  double peak_mib = 0;
  double current_mib = 0;
};

// Another process, opened to read its memory counters.
UniqueHandle open_for_counters(DWORD process_id) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
  if (!process) fail("cannot open process " + std::to_string(process_id));
  return process;
}

PROCESS_MEMORY_COUNTERS memory_counters_of(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(process, &counters, sizeof counters)) fail("cannot read the memory counters");
  return counters;
}

WorkingSet working_set_of(DWORD process_id) {
  const PROCESS_MEMORY_COUNTERS counters = memory_counters_of(open_for_counters(process_id).get());
  return {counters.PeakWorkingSetSize / 1048576.0, counters.WorkingSetSize / 1048576.0};
}

// ---------------------------------------------------------------- requests

// A job that ends the processes in it when this program ends.
UniqueHandle kill_on_close_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    fail("cannot create a job");
  return job;
}

std::string framed(const std::string& body) { return test_support::frame(body); }

// The client side, as the desktop runner has it: the client library. The
// helper and the bare server are timed through the same calls, without the
// library's server-process check: the bare server is a stand-in, and a check
// made on one side only would be timed as the helper's cost.
class Client {
 public:
  Client(std::string pipe_name, const helper::AuthKey& key,
         helper_client::Milliseconds patience = helper_client::Milliseconds(60000))
      : client_(options(std::move(pipe_name), patience), copy_of(key)) {}

  // One request signed now, on a connection of its own; the response's
  // text, or nothing when the pipe failed.
  std::optional<std::string> call(const std::string& id, const std::string& method, const std::string& body) const {
    return text_of(client_.send(signed_request(id, method, body)));
  }

  // A frame built beforehand (signed outside the clock), on a connection of
  // its own: the connection, the frame and the response frame are all that
  // is timed.
  std::optional<std::string> send(const std::string& frame) const {
    auto connection = helper_client::Connection::open(client_.options().pipe_name, client_.options().connect_patience);
    if (!connection) return std::nullopt;
    if (connection->write(frame, client_.options().call_deadline) != helper_client::Io::Done) return std::nullopt;
    auto reply = connection->read_frame(client_.options().call_deadline);
    if (reply.io != helper_client::Io::Done) return std::nullopt;
    return std::move(reply.body);
  }

  // A version 1 request with the bench's own id, stamped now and signed once.
  helper::HelperRequest signed_request(const std::string& id, std::string_view method, std::string body) const {
    helper::HelperRequest request;
    request.version = helper::PROTOCOL_VERSION;
    request.id = id;
    request.method = std::string(method);
    request.body = std::move(body);
    request.auth.timestamp = helper::unix_seconds_now();
    client_.sign(request);
    return request;
  }

 private:
  static helper_client::ClientOptions options(std::string pipe_name, helper_client::Milliseconds patience) {
    helper_client::ClientOptions options;
    options.pipe_name = std::move(pipe_name);
    options.server_check = helper_client::ServerCheck::OffForStandIn;
    // Eight clients at once wait their turn for an instance under load.
    options.connect_patience = patience;
    return options;
  }
  static std::optional<std::string> text_of(helper::Result<std::string> reply) {
    if (!reply) return std::nullopt;
    return std::move(reply).value();
  }

  helper_client::Client client_;
};

std::string request_id(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "bench-%06d", n % 1000000);
  return id;
}

struct Load {
  double seconds = 0;
  std::vector<double> latencies_ms;
  int failures = 0;
  std::string first_failure;
};

// `total` pings from `clients` threads at once, each waiting for its answer
// before it sends the next.
Load run_load(const Client& client, int clients, int total, bool expect_helper_answer) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<int> failures(static_cast<std::size_t>(clients), 0);
  std::vector<std::string> first_failure(static_cast<std::size_t>(clients));
  const int per_client = total / clients;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(per_client));
      for (int i = 0; i < per_client; ++i) {
        const std::string id = request_id(c * per_client + i);
        const auto sent = Clock::now();
        auto reply = client.call(id, "helper.ping", "");
        mine.push_back(bench::seconds_since(sent) * 1000);
        const bool good = reply && (!expect_helper_answer || helper::is_ok_response(*reply, id));
        if (!good) {
          if (failures[static_cast<std::size_t>(c)]++ == 0)
            first_failure[static_cast<std::size_t>(c)] = reply ? *reply : std::string("pipe failed");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Load load;
  load.seconds = bench::seconds_since(start);
  for (int c = 0; c < clients; ++c) {
    load.latencies_ms.insert(load.latencies_ms.end(), latencies[static_cast<std::size_t>(c)].begin(),
                             latencies[static_cast<std::size_t>(c)].end());
    load.failures += failures[static_cast<std::size_t>(c)];
    if (load.first_failure.empty()) load.first_failure = first_failure[static_cast<std::size_t>(c)];
  }
  return load;
}

void check(const Load& load, const char* who) {
  if (load.failures != 0)
    fail(std::string(who) + ": " + std::to_string(load.failures) + " requests failed, first: " + load.first_failure);
}

// ---------------------------------------------------------------- row 5

void row_5(const Options& options, const Client& helper, const Client& bare, const char* mode, double target) {
  struct Shape {
    int clients;
    int requests;
  };
  // Short rounds, many of them: the machine's load comes in bursts of
  // seconds, and a burst should fall on both sides alike.
  const int rounds = options.rounds_or(21);
  for (const Shape shape : {Shape{1, 50}, Shape{8, 160}}) {
    const int requests = std::max(shape.clients, static_cast<int>(shape.requests * options.scale));
    // Warm both ends: thread pools, caches, the first instance of each pipe.
    check(run_load(helper, shape.clients, shape.clients * 20, true), "helper warm-up");
    check(run_load(bare, shape.clients, shape.clients * 20, false), "baseline warm-up");
    // Throughput: the median of the rounds; latency: all requests of a side
    // pooled, since a round holds too few for its own 99th percentile.
    std::vector<double> rate_helper, rate_bare, latency_helper, latency_bare;
    bench::alternate_rounds(rounds, [&](bool figure) {
      const Load load = run_load(figure ? helper : bare, shape.clients, requests, figure);
      check(load, figure ? "helper" : "baseline");
      (figure ? rate_helper : rate_bare).push_back(static_cast<double>(load.latencies_ms.size()) / load.seconds);
      auto& latencies = figure ? latency_helper : latency_bare;
      latencies.insert(latencies.end(), load.latencies_ms.begin(), load.latencies_ms.end());
    });
    const std::string what = std::string("helper.ping, ") + mode + ", " + std::to_string(shape.clients) +
                             (shape.clients == 1 ? " client" : " clients");
    const double rate = bench::median(rate_helper), base_rate = bench::median(rate_bare);
    bench::print_row("5", what + ": throughput", bench::format("%.0f req/s", rate),
                     bench::format("%.0f req/s bare pipe server", base_rate), rate / base_rate, target, false);
    const double p99 = bench::percentile(latency_helper, 99), base_p99 = bench::percentile(latency_bare, 99);
    bench::print_row("5", what + ": p99 latency", bench::format("%.2f ms", p99), bench::format("%.2f ms", base_p99),
                     p99 / base_p99, 1.5);
    bench::print_note("5", what + ": median latency " + bench::format("%.2f ms", bench::median(latency_helper)) +
                               " vs " + bench::format("%.2f ms", bench::median(latency_bare)) + ", " +
                               std::to_string(requests) + " requests x " + std::to_string(rounds) + " rounds each");
  }
}

// ---------------------------------------------------------------- rows 2, 3

// The steps of a core start without the helper: open, hash in 64 KiB reads,
// create the process with its standard error on a pipe, put it in a
// kill-on-close job; then, for row 2, read its first line.
class BareLaunch {
 public:
  BareLaunch() {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(provider_.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      provider_.release();
      fail("no SHA-256 provider");
    }
  }
  BareLaunch(const BareLaunch&) = delete;
  BareLaunch& operator=(const BareLaunch&) = delete;

  void start(const std::wstring& core, const std::wstring& arg) {
    const UniqueFile file(CreateFileW(core.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) fail("cannot open the core");
    win32::UniqueHashObject hash;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider_.get(), hash.put(), nullptr, 0, nullptr, 0, 0))) {
      hash.release();
      fail("no hash");
    }
    std::vector<UCHAR> chunk(kHashChunk);
    DWORD read = 0;
    while (ReadFile(file.get(), chunk.data(), kHashChunk, &read, nullptr) && read != 0)
      BCryptHashData(hash.get(), chunk.data(), read, 0);
    UCHAR digest[32];
    BCryptFinishHash(hash.get(), digest, sizeof digest, 0);

    // Only the write end is inherited, as the child's standard error.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle child_stderr;
    if (!CreatePipe(stderr_.put(), child_stderr.put(), &inherit, 0)) fail("cannot create the standard error pipe");
    SetHandleInformation(stderr_.get(), HANDLE_FLAG_INHERIT, 0);

    std::wstring command_line = L"\"" + core + L"\" " + arg;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = child_stderr.get();
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(core.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &created))
      fail("cannot create the core process");
    process_.reset(created.hProcess);
    const UniqueHandle thread(created.hThread);
    job_ = kill_on_close_job();
    if (!AssignProcessToJobObject(job_.get(), process_.get())) fail("cannot assign the core to its job");
  }

  // The core's first line of standard error, without its end.
  std::string first_line() {
    std::string line;
    char c = 0;
    DWORD read = 0;
    while (ReadFile(stderr_.get(), &c, 1, &read, nullptr) && read == 1 && c != '\n') line.push_back(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  void stop() {
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
    process_.reset();
    stderr_.reset();
    job_.reset();
  }

  // Outside the figure: how long the next small system call takes right
  // after a stop, while the system is still tearing the ended core down.
  static double next_call_ms() {
    const auto start = Clock::now();
    const UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    return bench::seconds_since(start) * 1000;
  }

 private:
  win32::UniqueAlgorithmProvider provider_;
  UniqueHandle process_;
  UniqueHandle stderr_;
  UniqueHandle job_;
};

// The running core, opened to watch for its end; nothing when none runs.
UniqueHandle running_core() {
  const UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    if (_wcsicmp(entry.szExeFile, L"CorviaTasvelCore.exe") == 0)
      return UniqueHandle(OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID));
  return UniqueHandle();
}

// How often the client asks helper.logs for the core's first line: as often
// as a client that waits for it would, without a busy spin.
constexpr DWORD kLogPollMs = 1;

// Both sides of rows 2 and 3 start the same core: the pinned one, with its
// script in a home folder of its own.
class CoreSetup {
 public:
  CoreSetup(const Client& helper, const std::wstring& folder)
      : helper_(helper), core_(folder + L"\\CorviaTasvelCore.exe"), home_(folder + L"\\core-home") {
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(core_.c_str(), GetFileExInfoStandard, &attributes)) fail("no core beside the helper");
    core_mib_ = (static_cast<double>(attributes.nFileSizeHigh) * 4294967296.0 + attributes.nFileSizeLow) / 1048576.0;
    CreateDirectoryW(home_.c_str(), nullptr);
    // The bare side hands the core the same SAFE_PATHS through this
    // program's environment.
    SetEnvironmentVariableW(L"SAFE_PATHS", home_.c_str());
    helper::StartParams params;
    params.path = helper::wide_to_utf8_lossy(core_);
    params.arg = "7890";
    params.home_dir = helper::wide_to_utf8_lossy(home_);
    start_body_ = helper::encode_start_params(params);
  }

  // The next start writes `line` to standard error first, then waits.
  void script(const std::string& line) const {
    const std::string text = "stderr " + line + "\\n\nwait\n";
    const UniqueFile file(CreateFileW((home_ + L"\\testcore.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
      fail("cannot write the core's script");
  }

  void expect_ok(const char* method, const std::string& body) {
    const std::string id = request_id(++serial_);
    const auto reply = helper_.call(id, method, body);
    if (!reply || !helper::is_ok_response(*reply, id))
      fail(std::string(method) + " failed: " + (reply ? *reply : std::string("no answer")));
  }
  void start_by_helper() { expect_ok("core.start", start_body_); }

  // Polls helper.logs until an entry is `line`; the number of polls.
  int wait_for_log_line(const std::string& line) {
    const std::string quoted = "\"" + line + "\"";
    for (int polls = 1; polls < 100000; ++polls) {
      const std::string id = request_id(++serial_);
      const auto reply = helper_.call(id, "helper.logs", "");
      if (!reply || !helper::is_ok_response(*reply, id)) fail("helper.logs failed");
      if (reply->find(quoted) != std::string::npos) return polls;
      Sleep(kLogPollMs);
    }
    fail("the core's first line never reached helper.logs");
  }

  const std::wstring& core() const { return core_; }
  double core_mib() const { return core_mib_; }
  std::string next_marker() { return "bench-core-line-" + std::to_string(++lines_); }

 private:
  const Client& helper_;
  std::wstring core_;
  std::wstring home_;
  double core_mib_ = 0;
  std::string start_body_;
  int serial_ = 0;
  int lines_ = 0;
};

void row_2(const Options& options, CoreSetup& setup, BareLaunch& bare) {
  const int rounds = options.rounds_or(9);
  // Warm the file cache and both paths once.
  for (bool figure : {true, false}) {
    const std::string line = setup.next_marker();
    setup.script(line);
    if (figure) {
      setup.start_by_helper();
      setup.wait_for_log_line(line);
      setup.expect_ok("core.stop", "");
    } else {
      bare.start(setup.core(), L"7890");
      if (bare.first_line() != line) fail("row 2: the bare core wrote another first line");
      bare.stop();
    }
  }
  std::vector<double> helper_ms, bare_ms, answered_ms, polls;
  bench::alternate_rounds(rounds, [&](bool figure) {
    const std::string line = setup.next_marker();
    setup.script(line);
    const auto sent = Clock::now();
    if (figure) {
      setup.start_by_helper();
      answered_ms.push_back(bench::seconds_since(sent) * 1000);
      polls.push_back(setup.wait_for_log_line(line));
      helper_ms.push_back(bench::seconds_since(sent) * 1000);
      setup.expect_ok("core.stop", "");
    } else {
      bare.start(setup.core(), L"7890");
      const std::string first = bare.first_line();
      bare_ms.push_back(bench::seconds_since(sent) * 1000);
      if (first != line) fail("row 2: the bare core wrote another first line");
      bare.stop();
    }
  });
  const double figure = bench::median(helper_ms), baseline = bench::median(bare_ms);
  const std::string size = bench::format("%.0f MiB", setup.core_mib());
  bench::print_row("2", "connect: core.start of a " + size + " pinned core until its first standard-error line is in helper.logs",
                   bench::format("%.1f ms", figure), bench::format("%.1f ms bare steps", baseline), figure / baseline,
                   1.2);
  bench::print_note("2", "core.start answered after " + bench::format("%.1f ms", bench::median(answered_ms)) +
                             " (median); helper.logs was asked every " + std::to_string(kLogPollMs) +
                             " ms after the previous answer, " + bench::format("%.0f", bench::median(polls)) +
                             " times (median) until the line was there; the bare steps: open, SHA-256 with BCrypt in "
                             "64 KiB reads, create with standard error on a pipe, kill-on-close job, read the first "
                             "line; " + std::to_string(rounds) + " rounds each");
}

void row_3(const Options& options, CoreSetup& setup, BareLaunch& bare, const Client& helper) {
  const int rounds = options.rounds_or(9);
  int serial = 0;
  const auto ping = [&] {
    const std::string id = request_id(++serial);
    const auto reply = helper.call(id, "helper.ping", "");
    if (!reply || !helper::is_ok_response(*reply, id)) fail("row 3: helper.ping failed");
  };
  setup.script(setup.next_marker());
  std::vector<double> stop_helper, stop_bare, ping_part, stop_idle, stop_answered, after_bare_stop;
  bench::alternate_rounds(rounds, [&](bool figure) {
    if (figure) {
      setup.start_by_helper();
      Sleep(kCoreSettleMs);
      const UniqueHandle core_process = running_core();
      if (!core_process) fail("row 3: no core runs after core.start");
      const auto sent = Clock::now();
      setup.expect_ok("core.stop", "");
      stop_answered.push_back(bench::seconds_since(sent) * 1000);
      WaitForSingleObject(core_process.get(), 30000);
      stop_helper.push_back(bench::seconds_since(sent) * 1000);
      // The request's own cost: a stop with no core to end.
      stop_idle.push_back(bench::seconds_of([&] { setup.expect_ok("core.stop", ""); }) * 1000);
    } else {
      bare.start(setup.core(), L"7890");
      Sleep(kCoreSettleMs);
      const auto sent = Clock::now();
      ping();
      ping_part.push_back(bench::seconds_since(sent) * 1000);
      bare.stop();
      stop_bare.push_back(bench::seconds_since(sent) * 1000);
      after_bare_stop.push_back(BareLaunch::next_call_ms());
    }
  });
  const double stop = bench::median(stop_helper), base_stop = bench::median(stop_bare);
  bench::print_row("3", "core.stop until the answer is read and the core has ended", bench::format("%.1f ms", stop),
                   bench::format("%.1f ms one helper.ping + terminate and wait", base_stop), stop / base_stop, 1.2);
  bench::print_note("3", "the answer came after " + bench::format("%.1f ms", bench::median(stop_answered)) +
                             "; core.stop with no core running (the request alone): " +
                             bench::format("%.1f ms", bench::median(stop_idle)) + "; the baseline's ping " +
                             bench::format("%.1f ms", bench::median(ping_part)) +
                             "; after a bare stop the next system call took " +
                             bench::format("%.2f ms", bench::median(after_bare_stop)) + "; " +
                             std::to_string(rounds) + " rounds each");
}

// ---------------------------------------------------------------- row 4

// Idle cost. Under Wine every Windows thread is a Linux thread, and Linux
// counts each thread's context switches in /proc/<pid>/task/<tid>/status;
// this program reads them through Wine's Z: drive, so the whole row is
// measured here. Which Linux thread is which Windows thread: Linux thread
// ids rise in creation order, and so do the Windows threads' creation times.
// Wine 8 names a Linux thread after its Windows description (cut to 15
// bytes), which checks the pairing for the described threads; a thread
// without one keeps the Linux name of the thread that created it, so names
// alone cannot tell the threads apart. A thread is the program's own when it
// starts in the program's image or in the C runtime's thread wrapper (the
// program's std::thread and _beginthreadex threads), or when it is the thread
// Wine's service dispatcher made to run the program's ServiceMain
// ("wine_sechost_service"); every other thread (Wine's thread pool, RPC, the
// dispatcher's control thread) is Wine's.

std::string read_whole_file(const std::wstring& path) {
  const UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read != 0) text.append(buffer, read);
  return text;
}

std::vector<std::wstring> entries_of(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  const win32::UniqueFind find(FindFirstFileW((folder + L"\\*").c_str(), &found));
  if (!find) return names;
  do {
    if (found.cFileName[0] >= L'0' && found.cFileName[0] <= L'9') names.emplace_back(found.cFileName);
  } while (FindNextFileW(find.get(), &found));
  return names;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The value of `name=` in a NUL-separated environment block.
std::string environment_entry(const std::string& block, const std::string& name) {
  std::size_t at = 0;
  while (at < block.size()) {
    const std::size_t end = std::min(block.find('\0', at), block.size());
    if (block.compare(at, name.size() + 1, name + "=") == 0) return block.substr(at + name.size() + 1, end - at - name.size() - 1);
    at = end + 1;
  }
  return {};
}

// The Linux process of a Windows process of this prefix, by its name (as
// Linux keeps it, 15 bytes) and the prefix in its environment.
std::wstring unix_process_of(const std::wstring& image_name) {
  const std::string prefix = environment_entry(read_whole_file(L"Z:\\proc\\self\\environ"), "WINEPREFIX");
  if (prefix.empty()) fail("row 4: no WINEPREFIX in this process's Linux environment");
  const std::string comm = helper::wide_to_utf8_lossy(image_name).substr(0, 15);
  std::vector<std::wstring> found;
  for (const std::wstring& pid : entries_of(L"Z:\\proc")) {
    const std::wstring folder = L"Z:\\proc\\" + pid;
    if (trimmed(read_whole_file(folder + L"\\comm")) != comm) continue;
    if (environment_entry(read_whole_file(folder + L"\\environ"), "WINEPREFIX") == prefix) found.push_back(folder);
  }
  if (found.size() != 1)
    fail("row 4: " + std::to_string(found.size()) + " Linux processes named " + comm + " in this prefix");
  return found.front();
}

// One thread's switches as Linux counts them (outside Wine: as the system does).
struct LinuxThread {
  unsigned long tid = 0;
  std::string name;
  double switches = 0;  // voluntary and involuntary
};

std::vector<LinuxThread> linux_threads(const std::wstring& process_folder) {
  std::vector<LinuxThread> threads;
  for (const std::wstring& tid : entries_of(process_folder + L"\\task")) {
    const std::wstring folder = process_folder + L"\\task\\" + tid;
    LinuxThread thread;
    thread.tid = std::wcstoul(tid.c_str(), nullptr, 10);
    thread.name = trimmed(read_whole_file(folder + L"\\comm"));
    const std::string status = read_whole_file(folder + L"\\status");
    for (const char* field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      const std::size_t at = status.find(std::string("\n") + field);
      if (at != std::string::npos) thread.switches += std::strtod(status.c_str() + at + 1 + std::strlen(field), nullptr);
    }
    if (!status.empty()) threads.push_back(thread);
  }
  std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.tid < b.tid; });
  return threads;
}

struct WindowsThread {
  DWORD id = 0;
  ULONGLONG created = 0;
  std::string description;
  std::string start_module;  // where the thread starts
  bool own = false;
};

using DescriptionQuery = HRESULT(WINAPI*)(HANDLE, PWSTR*);

std::vector<WindowsThread> windows_threads(DWORD process_id) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
  if (!process) fail("row 4: cannot open process " + std::to_string(process_id));
  struct Module {
    std::uintptr_t base, end;
    std::string name;
  };
  std::vector<Module> modules;
  HMODULE handles[512];
  DWORD needed = 0;
  if (EnumProcessModulesEx(process.get(), handles, sizeof handles, &needed, LIST_MODULES_ALL)) {
    for (DWORD i = 0; i < std::min<DWORD>(needed / sizeof(HMODULE), 512); ++i) {
      MODULEINFO info{};
      wchar_t name[MAX_PATH] = L"";
      if (!GetModuleInformation(process.get(), handles[i], &info, sizeof info)) continue;
      GetModuleBaseNameW(process.get(), handles[i], name, MAX_PATH);
      const auto base = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
      modules.push_back({base, base + info.SizeOfImage, helper::wide_to_utf8_lossy(name)});
    }
  }
  if (modules.empty()) fail("row 4: cannot list the modules of process " + std::to_string(process_id));
  const std::string image = modules.front().name;  // the program comes first
  const auto describe = reinterpret_cast<DescriptionQuery>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "GetThreadDescription")));
  std::vector<WindowsThread> threads;
  const UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != process_id) continue;
    WindowsThread thread;
    thread.id = entry.th32ThreadID;
    const UniqueHandle handle(OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID));
    if (handle) {
      FILETIME created{}, ended{}, kernel{}, user{};
      if (GetThreadTimes(handle.get(), &created, &ended, &kernel, &user))
        thread.created = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
      win32::UniqueLocal<wchar_t> text;
      if (describe != nullptr && SUCCEEDED(describe(handle.get(), text.put())) && text)
        thread.description = helper::wide_to_utf8_lossy(text.get());
      constexpr auto kWin32StartAddress = static_cast<THREADINFOCLASS>(9);
      void* start = nullptr;
      if (NtQueryInformationThread(handle.get(), kWin32StartAddress, &start, sizeof start, nullptr) >= 0) {
        const auto address = reinterpret_cast<std::uintptr_t>(start);
        for (const Module& module : modules)
          if (address >= module.base && address < module.end) thread.start_module = module.name;
      }
    }
    // A thread the C runtime started for the program (std::thread,
    // _beginthreadex) starts in the runtime's own wrapper.
    const bool runtime = _stricmp(thread.start_module.c_str(), "msvcrt.dll") == 0 ||
                         _stricmp(thread.start_module.c_str(), "ucrtbase.dll") == 0 ||
                         _stricmp(thread.start_module.c_str(), "libwinpthread-1.dll") == 0;
    thread.own = _stricmp(thread.start_module.c_str(), image.c_str()) == 0 || runtime ||
                 thread.description == "wine_sechost_service";
    threads.push_back(thread);
  }
  std::stable_sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.created < b.created; });
  return threads;
}

struct IdleSide {
  std::wstring unix_folder;
  DWORD process_id = 0;
  std::vector<WindowsThread> threads;  // by creation
  std::vector<LinuxThread> before;     // by tid
};

// Outside Wine the system counts each thread's switches itself
// (SYSTEM_THREAD_INFORMATION, which Wine leaves at zero): the counts in the
// order of `threads`, named as Wine would name them.
std::vector<LinuxThread> system_counts(DWORD process_id, const std::vector<WindowsThread>& threads) {
  struct Thread {  // SYSTEM_THREAD_INFORMATION
    LARGE_INTEGER times[3];
    ULONG wait_time;
    PVOID start_address;
    CLIENT_ID client_id;
    LONG priority, base_priority;
    ULONG context_switches, state, wait_reason;
  };
  constexpr NTSTATUS kLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status =
        NtQuerySystemInformation(SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kLengthMismatch) {
      buffer.resize(std::max<std::size_t>(2 * buffer.size(), needed + 65536));
      continue;
    }
    if (status < 0) fail("row 4: cannot read the system's process list");
    break;
  }
  std::vector<LinuxThread> counts;
  for (std::size_t at = 0;;) {
    const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + at);
    if (reinterpret_cast<ULONG_PTR>(process->UniqueProcessId) == process_id) {
      const auto* listed = reinterpret_cast<const Thread*>(process + 1);
      for (const WindowsThread& thread : threads) {
        LinuxThread counted;
        counted.tid = thread.id;
        counted.name = thread.description.empty() ? "thread " + std::to_string(thread.id) : thread.description.substr(0, 15);
        for (ULONG i = 0; i < process->NumberOfThreads; ++i)
          if (reinterpret_cast<ULONG_PTR>(listed[i].client_id.UniqueThread) == thread.id)
            counted.switches = listed[i].context_switches;
        counts.push_back(counted);
      }
      return counts;
    }
    if (process->NextEntryOffset == 0) break;
    at += process->NextEntryOffset;
  }
  fail("row 4: process " + std::to_string(process_id) + " is not in the system's process list");
}

bool under_wine_on_linux() { return GetFileAttributesW(L"Z:\\proc\\self\\status") != INVALID_FILE_ATTRIBUTES; }

IdleSide idle_begin(DWORD process_id, const std::wstring& image_name) {
  IdleSide side;
  side.process_id = process_id;
  if (under_wine_on_linux()) side.unix_folder = unix_process_of(image_name);
  // The module list is read before the counts, for the reason idle_end
  // gives, and the threads it stopped are let settle first.
  side.threads = windows_threads(process_id);
  Sleep(500);
  side.before = side.unix_folder.empty() ? system_counts(process_id, side.threads) : linux_threads(side.unix_folder);
  return side;
}

struct IdleCost {
  double own_switches = 0;
  double wine_switches = 0;
  std::size_t threads = 0;
  double working_set_mib = 0;
  bool paired = true;  // creation order paired the threads, checked by the described ones' names
  std::string listing;         // per thread: name, start, switches
};

IdleCost idle_end(const IdleSide& side) {
  IdleCost cost;
  // Counted before anything else touches the process: under Wine, reading
  // another process's memory (its module list) stops its thread through
  // the wineserver's ptrace, and each stop is counted as switches.
  std::vector<LinuxThread> after;
  if (!side.unix_folder.empty()) after = linux_threads(side.unix_folder);
  const std::vector<WindowsThread> threads = windows_threads(side.process_id);
  if (side.unix_folder.empty()) after = system_counts(side.process_id, threads);
  cost.threads = threads.size();
  cost.working_set_mib = working_set_of(side.process_id).current_mib;
  const std::string process = "row 4: process " + std::to_string(side.process_id);
  if (threads.empty() || after.empty() || cost.working_set_mib <= 0) fail(process + ": its threads or memory could not be read");
  // Pair by creation order, checked by the names of described threads. A
  // side that cannot be paired is not measured: counting all its threads as
  // its own would raise the baseline as well as the figure.
  bool paired = after.size() == threads.size();
  for (std::size_t i = 0; paired && i < after.size(); ++i)
    paired = threads[i].description.empty() || after[i].name == threads[i].description.substr(0, 15);
  if (!paired) fail(process + ": its Linux and Windows threads could not be paired");
  cost.paired = paired;
  for (std::size_t i = 0; i < after.size(); ++i) {
    double before = 0;
    for (const LinuxThread& earlier : side.before)
      if (earlier.tid == after[i].tid) before = earlier.switches;
    const double switches = after[i].switches - before;
    const bool own = !paired || threads[i].own;
    (own ? cost.own_switches : cost.wine_switches) += switches;
    if (!cost.listing.empty()) cost.listing += ", ";
    cost.listing += after[i].name + (paired && !threads[i].start_module.empty() ? " from " + threads[i].start_module : "") +
                    (own ? " (own) " : " (Wine) ") + bench::format("%.0f", switches) +
                    bench::format(" of %.0f since its start", after[i].switches);
  }
  return cost;
}

void row_4_idle(const IdleCost& helper, const IdleCost& minimal, int seconds) {
  const std::string over = " over " + std::to_string(seconds) + " s idle (fresh start, no client, no core)";
  bench::print_row_text("4", "context switches of the helper's own threads" + over,
                        bench::format("%.0f", helper.own_switches),
                        bench::format("%.0f minimal service's own threads", minimal.own_switches),
                        bench::format("%+.0f", helper.own_switches - minimal.own_switches),
                        "<= the minimal service", helper.own_switches <= minimal.own_switches);
  bench::print_row_text("4", "threads at rest", std::to_string(helper.threads),
                        std::to_string(minimal.threads) + " minimal service",
                        bench::format("%+.0f", static_cast<double>(helper.threads) - static_cast<double>(minimal.threads)),
                        "<= minimal service + 1", helper.threads <= minimal.threads + 1);
  bench::print_row("4", "working set at rest", bench::format("%.1f MiB", helper.working_set_mib),
                   bench::format("%.1f MiB minimal service", minimal.working_set_mib),
                   helper.working_set_mib / minimal.working_set_mib, 1.3);
  const auto side = [](const IdleCost& cost) {
    return bench::format("Wine's threads %.0f switches; ", cost.wine_switches) +
           (cost.paired ? "threads paired by creation order (checked by the names of described threads): "
                        : "the threads could not be paired, all counted as own: ") +
           "Linux name, start module, switches over the minute: " + cost.listing;
  };
  bench::print_note("4", "helper: " + side(helper));
  bench::print_note("4", "minimal service: " + side(minimal));
}

struct HelperMemory {
  WorkingSet after_first;
  WorkingSet after_second;
};

HelperMemory helper_memory(DWORD helper_process, const Client& helper, int requests) {
  HelperMemory memory;
  for (WorkingSet* sample : {&memory.after_first, &memory.after_second}) {
    check(run_load(helper, 8, requests, true), "helper");
    Sleep(2000);  // idle: every connection has ended
    *sample = working_set_of(helper_process);
  }
  return memory;
}

void row_4_growth(const HelperMemory& memory, int requests) {
  const WorkingSet& helper = memory.after_first;
  if (helper.current_mib <= 0 || memory.after_second.current_mib <= 0) fail("row 4: the working set could not be read");
  const std::string count = std::to_string(requests);
  // Growth is judged on the idle figure, what stays after the requests, per
  // request: anything kept per request is at least one heap block of 16
  // bytes, while a page or two come and go with the allocator's own state.
  const double growth_bytes = (memory.after_second.current_mib - helper.current_mib) * 1048576;
  const double per_request = growth_bytes / requests;
  bench::print_row_text("4", "idle working set after a second " + count + " requests (growth)",
                        bench::format("%.1f MiB", memory.after_second.current_mib) +
                            bench::format(" (%+.0f KiB)", growth_bytes / 1024),
                        bench::format("%.1f MiB after the first", helper.current_mib),
                        bench::format("%+.2f B/request", per_request), "< 16 B/request", per_request < 16);
  bench::print_note("4", "after " + count + " requests the helper's working set was " +
                             bench::format("%.1f MiB", helper.current_mib) + " (peak " +
                             bench::format("%.1f MiB", helper.peak_mib) + "), after the second " +
                             bench::format("%.1f MiB", memory.after_second.current_mib) + " (peak " +
                             bench::format("%.1f MiB)", memory.after_second.peak_mib));
}

// ---------------------------------------------------------------- row 7

// The helper's answer to a start without home_dir, as its own code words it.
std::string refusal_without_home_dir(const std::string& id) {
  const auto refused = helper::check_home_dir(std::nullopt, [](std::string_view) { return helper::success(); });
  if (refused) fail("a start without home_dir passes the checks");
  return helper::encode_response(helper::error_response(id, helper::error_code::CORE_START_FAILED, refused.error()));
}

// A signed core.start whose frame body is exactly `size` bytes. Its
// parameters are well formed and long: a path through many folders with
// ordinary names (escaped twice on the wire, as every Windows path is), a
// port, and no home_dir. The helper reads, decodes and verifies the whole
// frame, decodes the parameters and applies the path and port rules, then
// refuses at the first rule that needs no system call: no file is opened and
// no core started, so the figure is the frame's way through the helper.
class SizedStart {
 public:
  SizedStart(std::size_t size, const Client& client) : client_(client) {
    const std::size_t base = body_size(0, 0);
    const std::size_t per_folder = body_size(1, 0) - base;
    if (size < base) fail("row 7: no start request fits " + std::to_string(size) + " bytes");
    folders_ = (size - base) / per_folder;
    padding_ = size - body_size(folders_, 0);  // each byte of the last folder's name is one byte of the frame
    if (body_size(folders_, padding_) != size)
      fail("row 7: cannot size a request of " + std::to_string(size) + " bytes");
  }

  // Signed when it is built: the helper accepts timestamps within seconds.
  std::string frame(const std::string& id) const { return framed(body(id, folders_, padding_)); }

 private:
  std::string body(const std::string& id, std::size_t folders, std::size_t padding) const {
    helper::StartParams params;
    params.path = "C:\\Users\\J\xC3\xBCrgen M\xC3\xBCller\\AppData\\Roaming\\CorviaTasvel";
    for (std::size_t i = 0; i < folders; ++i) params.path += "\\Sicherung M\xC3\xA4rz";
    params.path += "\\Release" + std::string(padding, 'a') + "\\CorviaTasvelCore.exe";
    params.arg = "7890";
    return helper::encode_request(
        client_.signed_request(id, helper::method::CORE_START, helper::encode_start_params(params)));
  }
  std::size_t body_size(std::size_t folders, std::size_t padding) const {
    return body(request_id(0), folders, padding).size();
  }

  const Client& client_;
  std::size_t folders_ = 0;
  std::size_t padding_ = 0;
};

// What the helper does with a frame once it has its bytes, step by step in
// this process: the same code, under the same Wine, as in the service.
std::string helper_steps_note(const std::string& frame, const helper::AuthKey& key) {
  const std::string_view body = std::string_view(frame).substr(helper::FRAME_HEADER_BYTES);
  helper::AuthKeySlot keys;
  keys.store(key.bytes());
  auto request = helper::decode_request(body);
  if (!request) fail("row 7: the request does not decode: " + request.error());
  auto params = helper::decode_params<helper::StartParams>(request.value().body);
  if (!params) fail("row 7: the parameters do not decode: " + params.error());
  const auto median_ms = [](const std::function<void()>& step) {
    std::vector<double> times;
    for (int i = 0; i < 9; ++i) times.push_back(bench::seconds_of(step) * 1000);
    return bench::median(times);
  };
  volatile bool sink = false;
  const double utf8 = median_ms([&] { sink = helper::check_utf8(body).ok(); });
  // The service decodes over the frame's own buffer and the parameters over
  // the body's: each step here gets a buffer already touched, refilled from
  // the frame, and takes it back from what it decoded, as the service's steps
  // hand theirs on.
  std::string work;
  work.reserve(body.size());
  const double decode = median_ms([&] {
    work.assign(body);
    auto decoded = helper::decode_request_in_place(std::move(work));
    sink = decoded.ok();
    work = decoded ? std::move(decoded.value().body) : std::string();
    work.reserve(body.size());
  });
  const double verify =
      median_ms([&] { sink = helper::verify_auth(request.value(), keys, helper::unix_seconds_now()).accepted; });
  const double decode_params = median_ms([&] {
    work.assign(request.value().body);
    auto decoded = helper::decode_start_params_in_place(std::move(work));
    sink = decoded.ok();
    work = decoded ? std::move(decoded.value().path) : std::string();
    work.reserve(body.size());
  });
  const double rules = median_ms([&] {
    sink = helper::check_path(params.value().path).ok() && helper::check_core_arg(params.value().arg).ok();
  });
  // What a fresh block of the frame's size costs here, beside a copy into
  // one already touched: the service takes one for the frame.
  const double fresh = median_ms([&] {
    const std::string block(body.size(), ' ');
    sink = block[body.size() / 2] == 'x';
  });
  std::string touched(body.size(), ' ');
  const double copy = median_ms([&] {
    std::memcpy(touched.data(), body.data(), body.size());
    sink = touched[body.size() / 2] == 'x';
  });
  static_cast<void>(sink);
  return bench::format("in this process the helper's steps on the same frame take %.2f ms: ",
                       utf8 + decode + verify + decode_params + rules) +
         bench::format("UTF-8 check %.2f ms, ", utf8) + bench::format("request decode %.2f ms, ", decode) +
         bench::format("signature check (HMAC-SHA-256 of the body) %.2f ms, ", verify) +
         bench::format("parameter decode %.2f ms, ", decode_params) +
         bench::format("path and port rules %.2f ms; ", rules) +
         bench::format("a new heap block of the frame's size, filled once, takes %.2f ms ", fresh) +
         bench::format("(a copy into one already touched %.2f ms); ", copy) +
         "the frame is read into one such block, and the request and parameter decodes work over it (the "
         "decode times include refilling an already touched buffer from the frame)";
}

void row_7(const Options& options, const Client& helper, const Client& bare, const helper::AuthKey& key) {
  struct Size {
    std::size_t bytes;
    int per_round;
    const char* name;
  };
  const int rounds = options.rounds_or(15);
  int serial = 0;
  for (const Size size : {Size{1024, 10, "1 KiB"}, Size{65536, 6, "64 KiB"}, Size{helper::MAX_FRAME_LEN, 3, "1 MiB"}}) {
    const SizedStart request(size.bytes, helper);
    // Signed outside the clock: the client's own hashing is no part of either side.
    const auto exchange_ms = [&](bool figure) {
      const std::string id = request_id(++serial);
      const std::string frame = request.frame(id);
      std::optional<std::string> reply;
      const double ms = bench::seconds_of([&] { reply = (figure ? helper : bare).send(frame); }) * 1000;
      if (!reply) fail(std::string("row 7: ") + (figure ? "the helper" : "the bare server") + " did not answer");
      if (figure && *reply != refusal_without_home_dir(id)) fail("row 7: unexpected answer: " + reply->substr(0, 300));
      return ms;
    };
    // Warm both ends for this size: buffers, the first instance of each pipe.
    for (int i = 0; i < 2; ++i) {
      exchange_ms(true);
      exchange_ms(false);
    }
    std::vector<double> helper_ms, bare_ms;
    bench::alternate_rounds(rounds, [&](bool figure) {
      for (int i = 0; i < size.per_round; ++i) (figure ? helper_ms : bare_ms).push_back(exchange_ms(figure));
    });
    const double figure = bench::median(helper_ms), baseline = bench::median(bare_ms);
    const std::string what = std::string("signed core.start of ") + size.name + " (frame body " +
                             std::to_string(size.bytes) + " B), refused without home_dir: round trip";
    const std::string measured = bench::format("%.2f ms", figure);
    const std::string base = bench::format("%.2f ms bare pipe server", baseline);
    if (size.bytes == helper::MAX_FRAME_LEN) {
      bench::print_row("7", what, measured, base, figure / baseline, 1.2);
      bench::print_note("7", std::string("at ") + size.name + " the helper takes " +
                                 bench::format("%.2f ms", figure - baseline) + " more than the bare server; " +
                                 helper_steps_note(request.frame(request_id(0)), key) + "; " +
                                 std::to_string(size.per_round) + " requests x " + std::to_string(rounds) +
                                 " rounds each");
    } else {
      bench::print_row_for_scale("7", what, measured, base, bench::format("%.3f", figure / baseline));
    }
  }
}

// ---------------------------------------------------------------- row 11

struct ProcessCost {
  double working_set_kib = 0;
  double private_kib = 0;
  double handles = 0;
};

// Committed private memory summed over the process's regions: what Windows
// reports as private bytes, and what Wine's counters leave at zero.
double committed_private_kib(HANDLE process) {
  double bytes = 0;
  MEMORY_BASIC_INFORMATION region{};
  std::uintptr_t address = 0;
  while (VirtualQueryEx(process, reinterpret_cast<const void*>(address), &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) bytes += static_cast<double>(region.RegionSize);
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (next <= address) break;
    address = next;
  }
  return bytes / 1024;
}

// The process's entries in the system's handle table. Wine answers
// GetProcessHandleCount for another process with zero, but keeps this table.
std::size_t handles_in_system_table(DWORD process_id) {
  struct Entry {
    PVOID object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG attributes;
    ULONG reserved;
  };
  struct Table {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  constexpr auto kExtendedHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(64);
  constexpr NTSTATUS kLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status = NtQuerySystemInformation(kExtendedHandleInformation, buffer.data(),
                                                     static_cast<ULONG>(buffer.size()), &needed);
    if (status == kLengthMismatch) {
      buffer.resize(std::max<std::size_t>(2 * buffer.size(), needed + 65536));
      continue;
    }
    if (status < 0) fail("cannot read the system's handle table");
    break;
  }
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  std::size_t count = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i) count += table->entries[i].process_id == process_id;
  return count;
}

ProcessCost cost_of(DWORD process_id) {
  const UniqueHandle process = open_for_counters(process_id);
  const PROCESS_MEMORY_COUNTERS counters = memory_counters_of(process.get());
  DWORD handles = 0;
  if (!GetProcessHandleCount(process.get(), &handles)) fail("cannot read the handle count");
  const ProcessCost cost{counters.WorkingSetSize / 1024.0, committed_private_kib(process.get()),
                         static_cast<double>(handles != 0 ? handles : handles_in_system_table(process_id))};
  // A reading of zero is a reading that failed: a live process has memory
  // and handles, and two zeros would show as no cost per connection.
  if (cost.working_set_kib <= 0 || cost.private_kib <= 0 || cost.handles <= 0)
    fail("the memory or handles of process " + std::to_string(process_id) + " could not be read");
  return cost;
}

// Connections made with nothing sent, up to `wanted`, for as long as the
// helper offers instances. Beyond its reading cap it still offers them but
// closes each at once; those are told apart once the helper has settled
// (still_open).
std::vector<helper_client::Connection> hold_connections(const std::string& name, std::size_t wanted) {
  std::vector<helper_client::Connection> held;
  while (held.size() < wanted) {
    // Between a hand-over and the next instance the name is busy or missing
    // for a moment; half a second without a free instance means none will come.
    DWORD error = 0;
    auto connection = helper_client::Connection::open(name, helper_client::Milliseconds(500), &error);
    if (connection) {
      held.push_back(std::move(connection).value());
      continue;
    }
    if (error == ERROR_PIPE_BUSY || error == ERROR_FILE_NOT_FOUND) break;
    fail("row 11: cannot connect: " + connection.error());
  }
  return held;
}

// The connections the helper has not closed: a peek on a pipe whose server
// end is gone fails.
void keep_still_open(std::vector<helper_client::Connection>& connections) {
  std::erase_if(connections, [](const helper_client::Connection& pipe) {
    DWORD available = 0;
    return !PeekNamedPipe(pipe.handle(), nullptr, 0, nullptr, &available, nullptr);
  });
}

void row_11(const Options& options, DWORD helper_process) {
  constexpr std::size_t kWanted = 256;
  // Everything is measured well within the helper's 10 s deadline for a
  // request, after which it drops a silent connection.
  constexpr DWORD kSettleMs = 1000;
  constexpr double kLatestMeasureSeconds = 8;
  const std::string pipe = kHelperPipe;
  const int rounds = options.rounds_or(5);
  std::vector<double> idle_ws, idle_private, idle_handles, held_ws, held_private, held_handles, held_counts, held_for;
  bench::alternate_rounds(rounds, [&](bool figure) {
    if (!figure) {
      const ProcessCost idle = cost_of(helper_process);
      idle_ws.push_back(idle.working_set_kib);
      idle_private.push_back(idle.private_kib);
      idle_handles.push_back(idle.handles);
      return;
    }
    const auto first = Clock::now();
    std::vector<helper_client::Connection> held = hold_connections(pipe, kWanted);
    if (held.empty()) fail("row 11: no connection was made");
    Sleep(kSettleMs);
    keep_still_open(held);
    const ProcessCost cost = cost_of(helper_process);
    held_for.push_back(bench::seconds_since(first));
    if (held_for.back() > kLatestMeasureSeconds) fail("row 11: the connections took too long to open");
    held_ws.push_back(cost.working_set_kib);
    held_private.push_back(cost.private_kib);
    held_handles.push_back(cost.handles);
    held_counts.push_back(static_cast<double>(held.size()));
    held.clear();
    Sleep(kSettleMs);  // every connection has ended in the helper
  });
  const double held = bench::percentile(held_counts, 0);
  if (held != bench::percentile(held_counts, 100)) fail("row 11: the rounds held different numbers of connections");
  const std::string count = bench::format("%.0f", held);
  const std::string what = "helper with " + count + " idle connections held (" + std::to_string(kWanted) + " asked)";
  // Per connection the helper keeps its task (coroutine frames, strand,
  // deadline timer, a header's bytes) and the pipe instance, whose buffers
  // the system holds: a few KiB and one handle. 16 KiB leaves room for the
  // allocator's rounding and still keeps a full cap of quiet clients to a
  // small share of the idle helper.
  constexpr double kMaxKiB = 16;
  const auto memory_row = [&](const char* kind, const std::vector<double>& with, const std::vector<double>& without) {
    const double figure = bench::median(with), baseline = bench::median(without);
    const double each = (figure - baseline) / held;
    bench::print_row_text("11", what + ": " + kind, bench::format("%.0f KiB", figure),
                          bench::format("%.0f KiB idle helper", baseline),
                          bench::format("%+.1f KiB per connection", each),
                          bench::format("<= %.0f KiB per connection", kMaxKiB), each <= kMaxKiB);
  };
  memory_row("working set", held_ws, idle_ws);
  memory_row("committed private memory", held_private, idle_private);
  const double handles = bench::median(held_handles), base_handles = bench::median(idle_handles);
  const double handles_each = (handles - base_handles) / held;
  bench::print_row_text("11", what + ": handles", bench::format("%.0f", handles),
                        bench::format("%.0f idle helper", base_handles),
                        bench::format("%+.2f per connection", handles_each), "<= 1 per connection",
                        handles_each <= 1.0);
  const auto spread = [&](const std::vector<double>& with, const std::vector<double>& without) {
    const double idle = bench::median(without);
    return bench::format("%+.1f", (bench::percentile(with, 0) - idle) / held) +
           bench::format("..%+.1f KiB", (bench::percentile(with, 100) - idle) / held);
  };
  const std::string accepted =
      held < kWanted ? " connections were held: the helper closes at once every connection beyond its "
                       "cap of connections still reading"
                     : " connections were held";
  bench::print_note("11", count + " of " + std::to_string(kWanted) + accepted + "; measured " +
                             bench::format("%.1f s", bench::median(held_for)) +
                             " after the first connection (the helper drops a silent one after 10 s); " +
                             std::to_string(rounds) + " rounds each; per connection across the rounds: working set " +
                             spread(held_ws, idle_ws) + ", committed private memory " +
                             spread(held_private, idle_private));
}

// ---------------------------------------------------------------- row 1

// Both sides are polled alike: every millisecond, a sleep between attempts
// (no busy spin taking a core from the service that starts).
constexpr DWORD kStartPollMs = 1;

win32::UniqueServiceHandle open_service(const std::string& name) {
  const win32::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) fail("cannot open the service control manager");
  win32::UniqueServiceHandle service(
      OpenServiceW(manager.get(), helper::utf8_to_wide(name).c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
  if (!service) fail("cannot open the service " + name);
  return service;
}

SERVICE_STATUS_PROCESS status_of(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
    fail("cannot query a service's status");
  return status;
}

// Stops the service and waits until its process has ended, so that the next
// start is a cold one.
void stop_service_and_process(const std::string& name) {
  const auto status = helperctl::query_service(name);
  UniqueHandle process;
  if (status && status.value().dwProcessId != 0)
    process.reset(OpenProcess(SYNCHRONIZE, FALSE, status.value().dwProcessId));
  stop_service(name);
  if (process) WaitForSingleObject(process.get(), 15000);
}

void row_1(const Options& options, const std::string& helper_name, const Client& poller) {
  const int rounds = options.rounds_or(9);
  const win32::UniqueServiceHandle helper_service = open_service(helper_name);
  const win32::UniqueServiceHandle minimal_service = open_service(kMinimalServiceName);
  int serial = 0, helper_polls = 0, minimal_polls = 0;
  std::vector<double> helper_ms, minimal_ms;
  const auto start_helper = [&] {
    const auto started = Clock::now();
    if (!StartServiceW(helper_service.get(), 0, nullptr)) fail("row 1: StartService of the helper failed");
    for (;;) {
      const std::string id = request_id(++serial);
      const auto reply = poller.call(id, "helper.ping", "");
      ++helper_polls;
      if (reply && helper::is_ok_response(*reply, id)) break;
      if (bench::seconds_since(started) > 30) fail("row 1: the helper did not answer within 30 s");
      Sleep(kStartPollMs);
    }
    helper_ms.push_back(bench::seconds_since(started) * 1000);
    stop_service_and_process(helper_name);
  };
  const auto start_minimal = [&] {
    const auto started = Clock::now();
    if (!StartServiceW(minimal_service.get(), 0, nullptr)) fail("row 1: StartService of the minimal service failed");
    for (;;) {
      ++minimal_polls;
      if (status_of(minimal_service.get()).dwCurrentState == SERVICE_RUNNING) break;
      if (bench::seconds_since(started) > 30) fail("row 1: the minimal service did not run within 30 s");
      Sleep(kStartPollMs);
    }
    minimal_ms.push_back(bench::seconds_since(started) * 1000);
    stop_service_and_process(kMinimalServiceName);
  };
  // Once each first: the images in the file cache.
  start_helper();
  start_minimal();
  helper_ms.clear();
  minimal_ms.clear();
  helper_polls = minimal_polls = 0;
  bench::alternate_rounds(rounds, [&](bool figure) { figure ? start_helper() : start_minimal(); });
  const double figure = bench::median(helper_ms), baseline = bench::median(minimal_ms);
  bench::print_row("1", "service start: StartService until the first answered signed helper.ping",
                   bench::format("%.1f ms", figure),
                   bench::format("%.1f ms minimal service until it reports running", baseline), figure / baseline, 1.2);
  bench::print_note("1", "both polled every " + std::to_string(kStartPollMs) +
                             " ms after the previous attempt (the helper by opening its pipe and sending a signed "
                             "helper.ping, the minimal service by QueryServiceStatusEx); " +
                             bench::format("%.1f", static_cast<double>(helper_polls) / rounds) + " and " +
                             bench::format("%.1f", static_cast<double>(minimal_polls) / rounds) +
                             " attempts a start on average; helper " +
                             bench::format("%.1f", bench::percentile(helper_ms, 0)) + ".." +
                             bench::format("%.1f ms", bench::percentile(helper_ms, 100)) + ", minimal " +
                             bench::format("%.1f", bench::percentile(minimal_ms, 0)) + ".." +
                             bench::format("%.1f ms", bench::percentile(minimal_ms, 100)) + "; " +
                             std::to_string(rounds) + " rounds each");
}

// ---------------------------------------------------------------- row 8

// corvia_client.dll, loaded as the desktop application loads it.
class ClientDll {
 public:
  using Open = int32_t (*)(const char*, const char*, uint32_t, uint32_t, void**);
  using Call = int32_t (*)(const void*, const char*, const uint8_t*, size_t, uint8_t**, size_t*);
  using Free = void (*)(uint8_t*);
  using Close = void (*)(void*);
  using LastError = const char* (*)();

  ClientDll(const std::wstring& path, const std::string& service_name)
      : library_(LoadLibraryW(path.c_str())) {
    if (!library_) fail("row 8: cannot load " + helper::wide_to_utf8_lossy(path));
    open_ = function<Open>("corvia_client_open_named");
    call_ = function<Call>("corvia_client_call");
    free_ = function<Free>("corvia_client_free");
    close_ = function<Close>("corvia_client_close");
    last_error_ = function<LastError>("corvia_client_last_error");
    if (open_(kHelperPipe, service_name.c_str(), 60000, 0, &client_) != 0)
      fail(std::string("row 8: corvia_client_open_named failed: ") + last_error_());
  }
  ~ClientDll() { close_(client_); }
  ClientDll(const ClientDll&) = delete;
  ClientDll& operator=(const ClientDll&) = delete;

  void ping() const {
    uint8_t* response = nullptr;
    size_t length = 0;
    if (call_(client_, "helper.ping", nullptr, 0, &response, &length) != 0)
      fail(std::string("row 8: corvia_client_call failed: ") + last_error_());
    free_(response);
  }

 private:
  template <class F>
  F function(const char* name) {
    auto* address = reinterpret_cast<void*>(GetProcAddress(library_.get(), name));
    if (address == nullptr) fail(std::string("row 8: the DLL has no ") + name);
    return reinterpret_cast<F>(address);
  }

  win32::UniqueLibrary library_;
  Open open_ = nullptr;
  Call call_ = nullptr;
  Free free_ = nullptr;
  Close close_ = nullptr;
  LastError last_error_ = nullptr;
  void* client_ = nullptr;
};

void row_8(const Options& options, const std::wstring& folder, const std::string& service_name,
           const helper::AuthKey& key) {
  const ClientDll dll(folder + L"\\corvia_client.dll", service_name);
  // The library as the DLL uses it: the server-process check on.
  helper_client::ClientOptions library_options;
  library_options.pipe_name = kHelperPipe;
  library_options.service_name = service_name;
  library_options.connect_patience = helper_client::Milliseconds(60000);
  library_options.server_check = helper_client::ServerCheck::Required;
  const helper_client::Client library(library_options, copy_of(key));
  const auto library_ping = [&] {
    auto response = library.call("helper.ping", "");
    if (!response || !response.value().ok) fail("row 8: the library's helper.ping failed");
  };
  constexpr int kCallsPerRound = 10;
  const int rounds = options.rounds_or(15);
  for (int i = 0; i < 5; ++i) {
    dll.ping();
    library_ping();
  }
  std::vector<double> dll_ms, library_ms;
  bench::alternate_rounds(rounds, [&](bool figure) {
    const double ms = bench::seconds_of([&] {
      for (int i = 0; i < kCallsPerRound; ++i) figure ? dll.ping() : library_ping();
    }) * 1000 / kCallsPerRound;
    (figure ? dll_ms : library_ms).push_back(ms);
  });
  const double figure = bench::median(dll_ms), baseline = bench::median(library_ms);
  bench::print_row("8", "corvia_client_call of helper.ping through the DLL's C interface",
                   bench::format("%.2f ms", figure),
                   bench::format("%.2f ms the client library directly (server check on)", baseline),
                   figure / baseline, 1.1);
  bench::print_note("8", "each side " + std::to_string(kCallsPerRound) + " calls a round, " + std::to_string(rounds) +
                             " rounds, median of the rounds' mean call; the DLL loaded with LoadLibrary, its functions "
                             "found with GetProcAddress");
}

Options parse(int argc, wchar_t** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::wstring name = argv[i];
    const std::wstring value = argv[i + 1];
    if (name == L"--rows") {
      // Comma-separated row numbers: "1,4,11".
      options.rows.clear();
      std::size_t at = 0;
      while (at < value.size()) {
        const std::size_t end = std::min(value.find(L',', at), value.size());
        const int row = _wtoi(value.substr(at, end - at).c_str());
        if (row <= 0) fail("--rows takes row numbers separated by commas");
        options.rows.insert(row);
        at = end + 1;
      }
    } else if (name == L"--rounds") {
      options.rounds = std::max(1, _wtoi(value.c_str()));
    } else if (name == L"--scale") {
      options.scale = std::max(0.01, _wtof(value.c_str()));
    } else {
      fail("unknown option");
    }
  }
  return options;
}

// A bare pipe server on `pipe`, ended with `job`; `response_bytes` by
// default is the ping's answer.
UniqueHandle start_bare_server(const std::wstring& folder, const char* pipe, HANDLE job,
                               std::optional<std::size_t> response_bytes = std::nullopt) {
  std::wstring command = L"\"" + folder + L"\\bare_pipe_server.exe\" " + helper::utf8_to_wide(pipe);
  if (response_bytes) command += L" " + std::to_wstring(*response_bytes);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &created))
    fail("cannot start bare_pipe_server.exe");
  UniqueHandle server(created.hProcess);
  std::fprintf(stderr, "service_bench: bare_pipe_server on %s is process %lu\n", pipe, created.dwProcessId);
  const UniqueHandle thread(created.hThread);
  AssignProcessToJobObject(job, server.get());
  wait_for_pipe(pipe);
  return server;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const Options options = parse(argc, argv);
  auto key = helper_client::load_key();
  if (!key) fail(key.error());
  const std::wstring folder = own_folder();
  const Client to_helper(kHelperPipe, key.value());
  const Client to_bare(kBarePipe, key.value());
  const Client to_bare_large(kBareLargePipe, key.value());

  // The baseline pipe servers live as long as this program.
  const UniqueHandle job = kill_on_close_job();
  std::vector<UniqueHandle> bare_servers;
  if (options.rows.count(5)) bare_servers.push_back(start_bare_server(folder, kBarePipe, job.get()));
  // Row 7's baseline answers with as many bytes as the helper's refusal.
  if (options.rows.count(7))
    bare_servers.push_back(
        start_bare_server(folder, kBareLargePipe, job.get(), refusal_without_home_dir(request_id(0)).size()));

  InstalledServices services;
  if (options.any({1, 4})) services.install(folder + L"\\minimal_service.exe", kMinimalServiceName, key.value());
  if (!options.any({1, 2, 3, 4, 5, 7, 8, 11})) return 0;
  services.install(folder + L"\\helper.exe", std::nullopt, key.value());
  const std::string name = helperctl::derived_service_name(folder + L"\\helper.exe");

  // Starts, one after the other: both services end stopped.
  if (options.rows.count(1)) row_1(options, name, Client(kHelperPipe, key.value(), helper_client::Milliseconds(0)));

  std::optional<DWORD> helper_process;
  if (options.rows.count(4)) {
    // Both services started fresh and left alone for the same minute;
    // nothing is sent to the helper before it ends.
    constexpr int kIdleSeconds = 60;
    const DWORD minimal = start_service(kMinimalServiceName);
    helper_process = start_service(name);
    Sleep(3000);  // the end of both starts
    const IdleSide helper_side = idle_begin(*helper_process, L"helper.exe");
    const IdleSide minimal_side = idle_begin(minimal, L"minimal_service.exe");
    Sleep(kIdleSeconds * 1000);
    const IdleCost helper_cost = idle_end(helper_side);
    const IdleCost minimal_cost = idle_end(minimal_side);
    row_4_idle(helper_cost, minimal_cost, kIdleSeconds);
    stop_service(kMinimalServiceName);
  }
  if (!options.any({2, 3, 4, 5, 7, 8, 11})) return 0;
  if (!helper_process) helper_process = start_service(name);
  std::fprintf(stderr, "service_bench: %s is process %lu\n", name.c_str(), *helper_process);
  wait_for_pipe(kHelperPipe);
  if (options.rows.count(4)) {
    constexpr int kMemoryRequests = 10000;
    row_4_growth(helper_memory(*helper_process, to_helper, kMemoryRequests), kMemoryRequests);
  }
  // Before the large frames of row 7, whose buffers the heap may keep.
  if (options.rows.count(11)) row_11(options, *helper_process);
  if (options.rows.count(5)) row_5(options, to_helper, to_bare, "admission on", 0.8);
  if (options.any({2, 3})) {
    CoreSetup setup(to_helper, folder);
    BareLaunch bare;
    if (options.rows.count(2)) row_2(options, setup, bare);
    if (options.rows.count(3)) row_3(options, setup, bare, to_helper);
  }
  if (options.rows.count(8)) row_8(options, folder, name, key.value());
  if (options.rows.count(7)) row_7(options, to_helper, to_bare_large, key.value());
  stop_service(name);

  if (options.rows.count(5)) {
    services.install(folder + L"\\helperDev.exe", std::nullopt, key.value());
    const std::string dev_name = helperctl::derived_service_name(folder + L"\\helperDev.exe");
    std::fprintf(stderr, "service_bench: %s is process %lu\n", dev_name.c_str(), start_service(dev_name));
    wait_for_pipe(kHelperPipe);
    row_5(options, to_helper, to_bare, "development mode", 0.9);
    stop_service(dev_name);
  }
  return 0;
}

// Rows 1, 2 and 4: the helper as a real service of the Wine prefix, measured
// from a client that plays the desktop runner. tools/bench.sh copies this
// program as CorviaTasvel.exe into a folder holding
//   helper.exe             the helper (admission on)
//   helperDev.exe          the same helper under a development name
//   CorviaTasvelCore.exe   the 32 MiB core the helper was built to pin
//   bare_pipe_server.exe   baseline of row 1
//   minimal_service.exe    baseline of row 4
// and runs it with HELPER_AUTH_KEY set to the key the services see.
//   CorviaTasvel.exe [--rows 1,2,4] [--rounds N] [--scale F]
// Prints ROW| and NOTE| lines (bench_common.hpp); exit code 1 when a
// measurement could not be made.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <bcrypt.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "client.hpp"
#include "common/text.hpp"
#include "frames.hpp"
#include "protocol/auth.hpp"
#include "protocol/names.hpp"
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
constexpr DWORD kHashChunk = 65536;
// A core is stopped once it runs, as the client stops one, not while it is
// still being loaded.
constexpr DWORD kCoreSettleMs = 300;

struct Options {
  std::set<int> rows{1, 2, 4};
  int rounds = 0;      // 0: each row's own default
  int rounds_or(int row_default) const { return rounds > 0 ? rounds : row_default; }
  double scale = 1.0;  // multiplies the request counts of row 1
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

// Every service this program installed goes again when it ends.
class InstalledServices {
 public:
  ~InstalledServices() {
    for (const auto& name : names_) static_cast<void>(helperctl::uninstall_service(name));
  }
  void install(const std::wstring& binary, std::optional<std::string> name, const std::vector<std::uint8_t>& key) {
    helperctl::InstallOptions options;
    options.binary_path = binary;
    options.name = std::move(name);
    options.key = key;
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

WorkingSet working_set_of(DWORD process_id) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
  if (!process) fail("cannot open process " + std::to_string(process_id));
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(process.get(), &counters, sizeof counters)) fail("cannot read the working set");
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

UniqueFile open_pipe(const std::wstring& name) {
  for (int attempt = 0;; ++attempt) {
    UniqueFile pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) return pipe;
    const DWORD error = GetLastError();
    if (attempt > 2000) return UniqueFile();
    if (error == ERROR_PIPE_BUSY)
      WaitNamedPipeW(name.c_str(), 1000);
    else if (error == ERROR_FILE_NOT_FOUND)
      Sleep(1);  // between a hand-over and the next instance
    else
      return UniqueFile();
  }
}

class Client {
 public:
  Client(std::string pipe_name, std::vector<std::uint8_t> key)
      : pipe_name_(helper::utf8_to_wide(pipe_name)), key_(std::move(key)) {}

  // One signed request on a connection of its own; the response body, or
  // nothing when the pipe failed.
  std::optional<std::string> call(const std::string& id, const std::string& method, const std::string& body) const {
    const std::string frame = framed(helper::encode_request(helper::signed_request(id, method, body, key_)));
    const UniqueFile pipe = open_pipe(pipe_name_);
    if (!pipe) return std::nullopt;
    DWORD written = 0;
    if (!WriteFile(pipe.get(), frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr) ||
        written != frame.size())
      return std::nullopt;
    auto reply = helperctl::read_reply(pipe.get());
    if (!reply || !reply.value().answered) return std::nullopt;
    return std::move(reply.value().body);
  }

 private:
  std::wstring pipe_name_;
  std::vector<std::uint8_t> key_;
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

// ---------------------------------------------------------------- row 1

void row_1(const Options& options, const Client& helper, const Client& bare, const char* mode, double target) {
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
    bench::print_row("1", what + ": throughput", bench::format("%.0f req/s", rate),
                     bench::format("%.0f req/s bare pipe server", base_rate), rate / base_rate, target, false);
    const double p99 = bench::percentile(latency_helper, 99), base_p99 = bench::percentile(latency_bare, 99);
    bench::print_row("1", what + ": p99 latency", bench::format("%.2f ms", p99), bench::format("%.2f ms", base_p99),
                     p99 / base_p99, 1.5);
    bench::print_note("1", what + ": median latency " + bench::format("%.2f ms", bench::median(latency_helper)) +
                               " vs " + bench::format("%.2f ms", bench::median(latency_bare)) + ", " +
                               std::to_string(requests) + " requests x " + std::to_string(rounds) + " rounds each");
  }
}

// ---------------------------------------------------------------- row 2

// The steps of a core start without the helper: open, hash in 64 KiB reads,
// create the process, put it in a kill-on-close job.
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

    std::wstring command_line = L"\"" + core + L"\" " + arg;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(core.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &created))
      fail("cannot create the core process");
    process_.reset(created.hProcess);
    const UniqueHandle thread(created.hThread);
    job_ = kill_on_close_job();
    if (!AssignProcessToJobObject(job_.get(), process_.get())) fail("cannot assign the core to its job");
  }

  void stop() {
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
    process_.reset();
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

void row_2(const Options& options, const Client& helper, const std::wstring& folder) {
  const std::wstring core = folder + L"\\CorviaTasvelCore.exe";
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(core.c_str(), GetFileExInfoStandard, &attributes)) fail("no core beside the helper");
  const double core_mib = (static_cast<double>(attributes.nFileSizeHigh) * 4294967296.0 + attributes.nFileSizeLow) /
                          1048576.0;
  helper::StartParams params;
  params.path = helper::wide_to_utf8_lossy(core);
  params.arg = "7890";
  params.home_dir = helper::wide_to_utf8_lossy(folder);
  const std::string start_body = helper::encode_start_params(params);

  int serial = 0;
  auto expect_ok = [&](const char* method, const std::string& body) {
    const std::string id = request_id(++serial);
    const auto reply = helper.call(id, method, body);
    if (!reply || !helper::is_ok_response(*reply, id))
      fail(std::string(method) + " failed: " + (reply ? *reply : std::string("no answer")));
  };
  // Warm the file cache and both paths once.
  expect_ok("core.start", start_body);
  expect_ok("core.stop", "");
  BareLaunch bare;
  bare.start(core, L"7890");
  bare.stop();

  const int rounds = options.rounds_or(9);
  std::vector<double> start_helper, start_bare, stop_helper, stop_bare, stop_idle, stop_ended, after_bare_stop;
  bench::alternate_rounds(rounds, [&](bool figure) {
    if (figure) {
      start_helper.push_back(bench::seconds_of([&] { expect_ok("core.start", start_body); }) * 1000);
      Sleep(kCoreSettleMs);
      // Where the stop's time goes: the core's end seen from here, beside
      // the helper's answer.
      // The watching thread exists before the clock starts.
      const UniqueHandle core_process = running_core();
      std::optional<Clock::time_point> ended;
      std::thread watcher([&] {
        if (core_process && WaitForSingleObject(core_process.get(), 30000) == WAIT_OBJECT_0)
          ended = Clock::now();
      });
      Sleep(50);
      const auto sent = Clock::now();
      expect_ok("core.stop", "");
      stop_helper.push_back(bench::seconds_since(sent) * 1000);
      watcher.join();
      if (ended) stop_ended.push_back(std::chrono::duration<double, std::milli>(*ended - sent).count());
      // The request's own cost: a stop with no core to end.
      stop_idle.push_back(bench::seconds_of([&] { expect_ok("core.stop", ""); }) * 1000);
    } else {
      start_bare.push_back(bench::seconds_of([&] { bare.start(core, L"7890"); }) * 1000);
      Sleep(kCoreSettleMs);
      stop_bare.push_back(bench::seconds_of([&] { bare.stop(); }) * 1000);
      after_bare_stop.push_back(BareLaunch::next_call_ms());
    }
  });
  const std::string size = bench::format("%.0f MiB", core_mib);
  const double start = bench::median(start_helper), base_start = bench::median(start_bare);
  bench::print_row("2", "core.start of a " + size + " pinned core until the process exists",
                   bench::format("%.1f ms", start), bench::format("%.1f ms bare steps", base_start), start / base_start,
                   1.2);
  const double stop = bench::median(stop_helper), base_stop = bench::median(stop_bare);
  bench::print_row("2", "core.stop until the core has ended", bench::format("%.1f ms", stop),
                   bench::format("%.1f ms terminate and wait", base_stop), stop / base_stop, 1.2);
  bench::print_note("2", "core.stop with no core running (the request alone): " +
                             bench::format("%.1f ms", bench::median(stop_idle)) + "; the core had ended " +
                             bench::format("%.1f ms", bench::median(stop_ended)) +
                             " after the stop was sent (seen by the client); after a bare stop the next system "
                             "call took " +
                             bench::format("%.2f ms", bench::median(after_bare_stop)) + " (max " +
                             bench::format("%.2f ms", bench::percentile(after_bare_stop, 100)) + "); " +
                             std::to_string(rounds) + " rounds each");
}

// ---------------------------------------------------------------- row 4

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

void row_4(const WorkingSet& minimal, const HelperMemory& memory, int requests) {
  const WorkingSet& helper = memory.after_first;
  const std::string count = std::to_string(requests);
  bench::print_row("4", "helper peak working set after " + count + " requests",
                   bench::format("%.1f MiB", helper.peak_mib),
                   bench::format("%.1f MiB minimal service", minimal.peak_mib), helper.peak_mib / minimal.peak_mib,
                   1.2);
  bench::print_row("4", "helper idle working set after " + count + " requests",
                   bench::format("%.1f MiB", helper.current_mib),
                   bench::format("%.1f MiB minimal service", minimal.current_mib),
                   helper.current_mib / minimal.current_mib, 1.2);
  // Growth is judged on the idle figure, what stays after the requests, per
  // request: anything kept per request is at least one heap block of 16
  // bytes, while a page or two come and go with the allocator's own state.
  const double growth_bytes = (memory.after_second.current_mib - helper.current_mib) * 1048576;
  const double per_request = growth_bytes / requests;
  bench::print_row_text("4", "idle working set after the second " + count + " (growth)",
                        bench::format("%.1f MiB", memory.after_second.current_mib) +
                            bench::format(" (%+.0f KiB)", growth_bytes / 1024),
                        bench::format("%.1f MiB after the first", helper.current_mib),
                        bench::format("%+.2f B/request", per_request), "< 16 B/request", per_request < 16);
  bench::print_note("4", "peak after the second " + count + ": " +
                             bench::format("%.1f MiB", memory.after_second.peak_mib));
}

Options parse(int argc, wchar_t** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::wstring name = argv[i];
    const std::wstring value = argv[i + 1];
    if (name == L"--rows") {
      options.rows.clear();
      for (wchar_t c : value)
        if (c >= L'0' && c <= L'9') options.rows.insert(c - L'0');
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const Options options = parse(argc, argv);
  auto key = helperctl::load_key(std::nullopt);
  if (!key) fail(key.error());
  const std::wstring folder = own_folder();
  const Client helper_client(kHelperPipe, key.value());
  const Client bare_client(kBarePipe, key.value());

  // The baseline pipe server lives as long as this program.
  const UniqueHandle job = kill_on_close_job();
  std::optional<UniqueHandle> bare_server;
  if (options.rows.count(1)) {
    std::wstring command = L"\"" + folder + L"\\bare_pipe_server.exe\" " + helper::utf8_to_wide(kBarePipe);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &created))
      fail("cannot start bare_pipe_server.exe");
    bare_server.emplace(created.hProcess);
    std::fprintf(stderr, "service_bench: bare_pipe_server is process %lu\n", created.dwProcessId);
    const UniqueHandle thread(created.hThread);
    AssignProcessToJobObject(job.get(), bare_server->get());
    wait_for_pipe(kBarePipe);
  }

  InstalledServices services;
  constexpr int kMemoryRequests = 10000;
  WorkingSet minimal;
  if (options.rows.count(4)) {
    services.install(folder + L"\\minimal_service.exe", kMinimalServiceName, key.value());
    const DWORD process = start_service(kMinimalServiceName);
    Sleep(2000);
    minimal = working_set_of(process);
    stop_service(kMinimalServiceName);
  }

  if (options.rows.count(1) || options.rows.count(2) || options.rows.count(4)) {
    services.install(folder + L"\\helper.exe", std::nullopt, key.value());
    const std::string name = helperctl::derived_service_name(folder + L"\\helper.exe");
    const DWORD process = start_service(name);
    std::fprintf(stderr, "service_bench: %s is process %lu\n", name.c_str(), process);
    wait_for_pipe(kHelperPipe);
    if (options.rows.count(4)) row_4(minimal, helper_memory(process, helper_client, kMemoryRequests), kMemoryRequests);
    if (options.rows.count(1)) row_1(options, helper_client, bare_client, "admission on", 0.8);
    if (options.rows.count(2)) row_2(options, helper_client, folder);
    stop_service(name);
  }

  if (options.rows.count(1)) {
    services.install(folder + L"\\helperDev.exe", std::nullopt, key.value());
    const std::string name = helperctl::derived_service_name(folder + L"\\helperDev.exe");
    std::fprintf(stderr, "service_bench: %s is process %lu\n", name.c_str(), start_service(name));
    wait_for_pipe(kHelperPipe);
    row_1(options, helper_client, bare_client, "development mode", 0.9);
    stop_service(name);
  }
  return 0;
}

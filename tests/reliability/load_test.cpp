// Many well-behaved clients at once: every signed request answered exactly
// once with its own id and the right outcome, no connection error in the
// helper's log, and the helper's handles and memory back near their level.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "phases.hpp"
#include "protocol/requests.hpp"
#include "wine_support.hpp"

namespace reliability {
namespace {

unsigned setting(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  const unsigned parsed = value != nullptr ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : 0;
  return parsed != 0 ? parsed : fallback;
}

// The alternatives of a response's data, in the order ResponseData holds them.
enum class DataKind : std::size_t { Null, String, Array };

// One kind of request in the mix and how its answer must look.
struct RequestKind {
  std::string method;
  std::string body;
  unsigned weight;
  std::function<std::string(const Response&)> check;  // empty when right
};

std::function<std::string(const Response&)> expect_ok(DataKind data) {
  return [data](const Response& response) -> std::string {
    if (!response.ok) return "failed: " + error_code(response) + " " + error_message(response);
    if (response.data.index() != static_cast<std::size_t>(data)) return "wrong data kind";
    if (data == DataKind::String && data_string(response).size() != 64) return "digest of wrong length";
    return {};
  };
}

std::function<std::string(const Response&)> expect_error(std::string code, std::string message_prefix) {
  return [code, message_prefix](const Response& response) -> std::string {
    if (response.ok) return "succeeded";
    if (error_code(response) != code) return "code " + error_code(response);
    if (error_message(response).rfind(message_prefix, 0) != 0) return "message " + error_message(response);
    return {};
  };
}

// Watches the helper's log while the load runs: between two marks it counts
// the connection errors, and it notes any stretch it could not see because
// the log scrolled past it.
class LogWatch {
 public:
  void poll() {
    const std::string id = "watch-" + std::to_string(round_++);
    call("core.start", "", id);
    const std::string mark = "Received core.start request [" + id + "]";
    const auto logs = helper_logs();
    const auto last_of = [&logs](const std::string& entry) -> std::ptrdiff_t {
      for (std::size_t i = logs.size(); i-- > 0;)
        if (logs[i] == entry) return static_cast<std::ptrdiff_t>(i);
      return -1;
    };
    const std::ptrdiff_t now = last_of(mark);
    if (now < 0) {
      ++unseen_stretches_;
      return;
    }
    if (!previous_mark_.empty()) {
      std::ptrdiff_t from = last_of(previous_mark_);
      if (from < 0) ++unseen_stretches_;
      // "IPC connect error" and "IPC connection error" both; and refusals,
      // which no well-behaved client earns.
      for (std::ptrdiff_t i = from + 1; i < now; ++i) {
        const std::string& entry = logs[static_cast<std::size_t>(i)];
        if (entry.rfind("IPC connect", 0) == 0 || entry.rfind("Failed to create pipe instance", 0) == 0 ||
            entry == "Authentication failed" || entry.rfind("Rejected unauthorized pipe client process", 0) == 0) {
          ++connection_errors_;
          if (examples_.size() < 5) examples_.push_back(entry);
        }
      }
    }
    previous_mark_ = mark;
  }

  unsigned connection_errors() const { return connection_errors_; }
  unsigned unseen_stretches() const { return unseen_stretches_; }
  const std::vector<std::string>& examples() const { return examples_; }

 private:
  unsigned round_ = 0;
  std::string previous_mark_;
  unsigned connection_errors_ = 0;
  unsigned unseen_stretches_ = 0;
  std::vector<std::string> examples_;
};

struct LoadFigures {
  std::atomic<unsigned> answered{0};
  std::atomic<unsigned> failures{0};
  std::atomic<DWORD> slowest_ms{0};
  std::mutex mutex;
  std::vector<std::string> examples;

  void fail(const std::string& what) {
    ++failures;
    std::lock_guard lock(mutex);
    if (examples.size() < 10) examples.push_back(what);
  }
};

// Spread over clients and rounds by weight.
const RequestKind& pick_kind(const std::vector<RequestKind>& kinds, unsigned seed) {
  unsigned total_weight = 0;
  for (const auto& kind : kinds) total_weight += kind.weight;
  unsigned pick = seed % total_weight;
  for (const auto& kind : kinds) {
    if (pick < kind.weight) return kind;
    pick -= kind.weight;
  }
  return kinds.front();
}

// Client 0 sends the core starts, every other request: they log two entries
// each, and one client's pace keeps the log from outrunning the watch.
void run_client(unsigned client, unsigned requests, const std::vector<RequestKind>& kinds,
                const std::vector<RequestKind>& starts, LoadFigures& figures) {
  for (unsigned i = 0; i < requests; ++i) {
    const unsigned seed = client * 7 + i * 13;
    const RequestKind* kind = client == 0 && i % 2 == 1 ? &pick_kind(starts, i / 2) : &pick_kind(kinds, seed);
    const std::string id = "c" + std::to_string(client) + "-r" + std::to_string(i);
    const Exchange exchange = call_signed_on_connect(id, kind->method, kind->body);
    DWORD slowest = figures.slowest_ms.load();
    while (exchange.elapsed_ms > slowest && !figures.slowest_ms.compare_exchange_weak(slowest, exchange.elapsed_ms)) {
    }
    if (!exchange.answered_once()) {
      figures.fail(id + " " + kind->method + ": " + exchange.describe());
      continue;
    }
    if (exchange.response->id != id || exchange.response->version != 1) {
      figures.fail(id + ": answered as " + exchange.response->id);
      continue;
    }
    if (const std::string wrong = kind->check(*exchange.response); !wrong.empty()) {
      figures.fail(id + " " + kind->method + ": " + wrong);
      continue;
    }
    ++figures.answered;
  }
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string describe(const ProcessMetrics& metrics) {
  // Wine reports no private bytes for other processes.
  return std::to_string(metrics.handles) + " handles, working set " + megabytes(metrics.working_set) +
         (metrics.private_bytes != 0 ? ", private " + megabytes(metrics.private_bytes) : std::string());
}

TEST_F(ServicePhase, LoadEveryRequestAnsweredOnceAndNothingLeaks) {
  // The helper lets 64 connections read their request at once and closes a
  // client beyond that at once; with the log watch's own connection, 63
  // clients are the most that never meet the cap however slow it reads.
  const unsigned clients = setting("RELIABILITY_LOAD_CLIENTS", 63);
  const unsigned requests = setting("RELIABILITY_LOAD_REQUESTS", 500);

  wine_test::TempDir home;
  const std::string foreign = home.file("core.exe");
  ASSERT_TRUE(CopyFileW(wine_test::wide(foreign_core_path()).c_str(), wine_test::wide(foreign).c_str(), FALSE));
  const std::string not_allowed = R"({"process_name":"notepad.exe","enable":true})";
  const std::string not_found = R"({"process_name":"CorviaTasvelCore.exe","enable":false})";
  const std::vector<RequestKind> kinds = {
      {"helper.ping", "", 4, expect_ok(DataKind::String)},
      {"helper.logs", "", 2, expect_ok(DataKind::Array)},
      {"core.stop", "", 3, expect_ok(DataKind::Null)},
      {"process.set_priority", not_allowed, 2,
       expect_error("PROCESS_PRIORITY_FAILED", "Process notepad.exe is not allowed")},
      {"process.set_priority", not_found, 2,
       expect_error("PROCESS_PRIORITY_FAILED", "Process CorviaTasvelCore.exe not found")},
      {"helper.version", "", 2, expect_error("UNKNOWN_METHOD", "Unknown method: helper.version")},
  };
  const std::vector<RequestKind> starts = {
      {"core.start", helper::encode_start_params({"core.exe", "7890", home.path()}), 1,
       expect_error("CORE_START_FAILED", "path must be absolute")},
      {"core.start", helper::encode_start_params({foreign, "7890", home.path()}), 1,
       expect_error("CORE_START_FAILED", "The size of the program requesting execution is ")},
  };

  // A short round first, so the runtime's threads and the pool exist
  // before the baseline is taken.
  {
    LoadFigures warm;
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < 16; ++c) threads.emplace_back(run_client, c, 4u, std::cref(kinds), std::cref(starts), std::ref(warm));
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(warm.failures.load(), 0u) << (warm.examples.empty() ? "" : warm.examples.front());
  }
  Sleep(1000);
  const auto before = metrics_of(helper_pid_);
  ASSERT_TRUE(before) << "cannot read the helper's handle count and memory";

  std::atomic<bool> loading{true};
  ProcessMetrics peak = *before;
  std::thread sampler([&] {
    while (loading) {
      if (const auto now = metrics_of(helper_pid_)) {
        peak.handles = std::max(peak.handles, now->handles);
        peak.working_set = std::max(peak.working_set, now->working_set);
        peak.private_bytes = std::max(peak.private_bytes, now->private_bytes);
      }
      Sleep(100);
    }
  });
  LogWatch watch;
  watch.poll();
  std::thread watcher([&] {
    while (loading) {
      watch.poll();
      Sleep(100);
    }
  });

  LoadFigures figures;
  const ULONGLONG started = GetTickCount64();
  {
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < clients; ++c)
      threads.emplace_back(run_client, c, requests, std::cref(kinds), std::cref(starts), std::ref(figures));
    for (auto& thread : threads) thread.join();
  }
  const double seconds = static_cast<double>(GetTickCount64() - started) / 1000.0;
  loading = false;
  sampler.join();
  watcher.join();
  watch.poll();

  // Connections close asynchronously after their last byte: give the
  // helper a moment, then take the level it settles at.
  std::optional<ProcessMetrics> after;
  for (int attempt = 0; attempt < 50; ++attempt) {
    after = metrics_of(helper_pid_);
    if (after && after->handles <= before->handles + 8) break;
    Sleep(200);
  }
  ASSERT_TRUE(after);

  char rate[64];
  std::snprintf(rate, sizeof rate, "%.1f s, %.0f requests/s", seconds, (clients * requests) / seconds);
  report_figure("load: " + std::to_string(clients) + " clients x " + std::to_string(requests) + " requests = " +
                std::to_string(clients * requests) + ", answered correctly " + std::to_string(figures.answered.load()) +
                ", failed " + std::to_string(figures.failures.load()) + ", in " + rate + ", slowest round trip " +
                std::to_string(figures.slowest_ms.load()) + " ms");
  report_figure("load: helper before: " + describe(*before));
  report_figure("load: helper peak:   " + describe(peak));
  report_figure("load: helper after:  " + describe(*after));
  report_figure("load: connection errors and refusals logged " + std::to_string(watch.connection_errors()) +
                ", log stretches unseen " + std::to_string(watch.unseen_stretches()));

  EXPECT_EQ(figures.answered.load(), clients * requests);
  for (const auto& example : figures.examples) ADD_FAILURE() << example;
  EXPECT_EQ(watch.connection_errors(), 0u) << testing::PrintToString(watch.examples());
  EXPECT_EQ(watch.unseen_stretches(), 0u) << "the log scrolled past the watch; raise its pace";
  // Near their level: a leak of one handle, or of a few hundred bytes, per
  // request would stand far above these bounds after tens of thousands.
  EXPECT_LE(after->handles, before->handles + 8);
  EXPECT_LE(after->private_bytes, before->private_bytes + std::max<std::uint64_t>(before->private_bytes / 4, 8u << 20));
  EXPECT_LE(after->working_set, before->working_set + std::max<std::uint64_t>(before->working_set / 4, 8u << 20));
}

}  // namespace
}  // namespace reliability

// Routing order and connection handling, with fake operations and an
// in-process socket pair standing in for the pipe.
#include "ipc/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "frames.hpp"

namespace helper {
namespace {

constexpr char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
    services_.verify_auth = [this](const HelperRequest& request) -> Result<void> {
      ++verify_calls_;
      if (request.auth.signature == "good") return success();
      if (request.auth.signature == "late") return Failure{"Request timestamp out of window: 1 vs 7"};
      return Failure{};
    };
    services_.start_core = [this](const StartParams& params) {
      start_thread_ = std::this_thread::get_id();
      started_path_ = params.path;
      if (params.arg == "throw") throw std::runtime_error("core launcher broke");
      return outcome(start_outcome_);
    };
    services_.stop_core = [this] {
      ++stop_calls_;
      return outcome(stop_outcome_);
    };
    services_.set_process_priority = [this](const PriorityParams& params) {
      priority_enable_ = params.enable;
      return outcome(priority_outcome_);
    };
    services_.expected_core_digest = [] { return std::string(kDigest); };
    services_.stop_service = [this] { ++stop_service_calls_; };
    services_.blocking = &blocking_;
    services_.log = &log_;
  }

  ~DispatcherTest() override {
    work_.reset();
    runner_.join();
  }

  // An empty message stands for success.
  static Result<void> outcome(const std::string& failure) {
    if (failure.empty()) return success();
    return Failure{failure};
  }

  static HelperRequest request(std::string method, std::string body = {}, std::string signature = "good",
                               std::uint32_t version = 1) {
    HelperRequest r;
    r.version = version;
    r.id = "req-7";
    r.method = std::move(method);
    r.body = std::move(body);
    r.auth.timestamp = 1;
    r.auth.signature = std::move(signature);
    return r;
  }

  Dispatched run_dispatch(HelperRequest r) {
    return asio::co_spawn(io_, dispatch(std::move(r), services_), asio::use_future).get();
  }
  // The response alone; anything due after it runs at once.
  HelperResponse run(HelperRequest r) {
    Dispatched dispatched = run_dispatch(std::move(r));
    if (dispatched.after_response) dispatched.after_response();
    return std::move(dispatched.response);
  }

  static void expect_error(const HelperResponse& response, std::string_view code, const std::string& message) {
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.id, "req-7");
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, code);
    EXPECT_EQ(response.error->message, message);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(response.data));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  BlockingThreads blocking_{1};
  ServiceLog log_;
  DispatchServices services_;
  std::atomic<int> verify_calls_{0}, stop_calls_{0}, stop_service_calls_{0};
  std::thread::id start_thread_;
  std::string started_path_;
  std::optional<bool> priority_enable_;
  std::string start_outcome_, stop_outcome_, priority_outcome_;
};

TEST_F(DispatcherTest, ChecksTheVersionBeforeAuthentication) {
  for (const std::uint32_t version : {0u, 2u, 4294967295u}) {
    expect_error(run(request("helper.ping", {}, "bad", version)), "UNSUPPORTED_VERSION",
                 "Unsupported helper protocol version");
  }
  EXPECT_EQ(verify_calls_, 0);
  EXPECT_TRUE(log_.snapshot().empty());
}

TEST_F(DispatcherTest, AuthenticatesBeforeRouting) {
  expect_error(run(request("no.such.method", {}, "bad")), "UNAUTHORIZED", "Unauthorized helper request");
  expect_error(run(request("core.stop", {}, "bad")), "UNAUTHORIZED", "Unauthorized helper request");
  EXPECT_EQ(stop_calls_, 0);
  EXPECT_EQ(log_.snapshot(), (std::vector<std::string>{"Authentication failed", "Authentication failed"}));
}

TEST_F(DispatcherTest, LogsWhatVerificationSaysBeforeTheRefusal) {
  expect_error(run(request("helper.ping", {}, "late")), "UNAUTHORIZED", "Unauthorized helper request");
  EXPECT_EQ(log_.snapshot(),
            (std::vector<std::string>{"Request timestamp out of window: 1 vs 7", "Authentication failed"}));
}

TEST_F(DispatcherTest, MatchesMethodsExactly) {
  for (const char* name : {"Core.Start", "core.start ", "helper.Ping", ""}) {
    expect_error(run(request(name)), "UNKNOWN_METHOD", std::string("Unknown method: ") + name);
  }
  EXPECT_TRUE(log_.snapshot().empty());
}

TEST_F(DispatcherTest, RefusesABadBodyBeforeAnyOperation) {
  const auto start = run(request("core.start", ""));
  ASSERT_TRUE(start.error);
  EXPECT_EQ(start.error->code, "INVALID_BODY");
  EXPECT_EQ(start.error->message.rfind("EOF while parsing a value", 0), 0u) << start.error->message;
  EXPECT_EQ(log_.snapshot(), std::vector<std::string>{"Received core.start request [req-7]"});

  const auto priority = run(request("process.set_priority", R"({"process_name":"core.exe"})"));
  ASSERT_TRUE(priority.error);
  EXPECT_EQ(priority.error->code, "INVALID_BODY");
  EXPECT_EQ(priority.error->message.rfind("missing field `enable`", 0), 0u) << priority.error->message;

  EXPECT_TRUE(started_path_.empty());
  EXPECT_FALSE(priority_enable_);
}

TEST_F(DispatcherTest, RunsBlockingOperationsOnThePoolAndMapsTheirOutcome) {
  const auto started = run(request("core.start", R"({"path":"C:\\core.exe","arg":"run"})"));
  EXPECT_TRUE(started.ok);
  EXPECT_FALSE(started.error);
  EXPECT_EQ(started_path_, "C:\\core.exe");
  EXPECT_NE(start_thread_, runner_.get_id());
  EXPECT_NE(start_thread_, std::this_thread::get_id());

  start_outcome_ = "core refused";
  expect_error(run(request("core.start", R"({"path":"p","arg":"a"})")), "CORE_START_FAILED", "core refused");
  expect_error(run(request("core.start", R"({"path":"p","arg":"throw"})")), "CORE_START_FAILED",
               "blocking task `core.start` failed: core launcher broke");

  EXPECT_TRUE(run(request("process.set_priority", R"({"process_name":"core.exe","enable":true})")).ok);
  EXPECT_EQ(priority_enable_, true);
  priority_outcome_ = "no such process";
  expect_error(run(request("process.set_priority", R"(["core.exe",false])")), "PROCESS_PRIORITY_FAILED",
               "no such process");
  EXPECT_EQ(priority_enable_, false);

  EXPECT_TRUE(run(request("core.stop", "ignored")).ok);
  stop_outcome_ = "could not end the core";
  expect_error(run(request("core.stop")), "CORE_STOP_FAILED", "could not end the core");
  EXPECT_EQ(stop_calls_, 2);
}

TEST_F(DispatcherTest, AnswersPingLogsAndStopService) {
  const auto ping = run(request("helper.ping", "whatever"));
  EXPECT_TRUE(ping.ok);
  EXPECT_EQ(std::get<std::string>(ping.data), kDigest);

  log_.append("first");
  const auto logs = run(request("helper.logs"));
  EXPECT_EQ(std::get<std::vector<std::string>>(logs.data), std::vector<std::string>{"first"});

  Dispatched stop = run_dispatch(request("helper.stop_service"));
  EXPECT_TRUE(stop.response.ok);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(stop.response.data));
  EXPECT_EQ(log_.snapshot().back(), "Received helper.stop_service request [req-7]");
  // The stop is due only once the answer is out.
  EXPECT_EQ(stop_service_calls_, 0);
  ASSERT_TRUE(stop.after_response);
  stop.after_response();
  EXPECT_EQ(stop_service_calls_, 1);
}

// A connection over a socket pair: the test writes `sent`, closes its
// sending side when asked, and collects everything the task writes back.
class ConnectionTest : public DispatcherTest {
 protected:
  std::string exchange(const std::string& sent, bool admitted = true, bool close_sending = true,
                       ConnectionLimits limits = {}) {
    asio::io_context io;
    asio::local::stream_protocol::socket server(io), client(io);
    asio::local::connect_pair(server, client);
    asio::write(client, asio::buffer(sent));
    if (close_sending) client.shutdown(asio::socket_base::shutdown_send);
    asio::co_spawn(io,
                   handle_connection(std::move(server), [admitted](auto&) { return admitted; }, services_,
                                     std::move(limits)),
                   asio::detached);
    io.run();
    std::string received;
    std::error_code error;
    std::array<char, 4096> chunk;
    for (;;) {
      const std::size_t n = client.read_some(asio::buffer(chunk), error);
      if (error) break;
      received.append(chunk.data(), n);
    }
    return received;
  }

  static std::string frame(const std::string& body) { return test_support::frame(body); }

  static std::string signed_request(const std::string& id, const std::string& method) {
    return R"({"version":1,"id":")" + id + R"(","method":")" + method +
           R"(","auth":{"timestamp":1,"signature":"good"}})";
  }
};

TEST_F(ConnectionTest, AnswersOneRequestAndIgnoresTheRest) {
  const std::string answer =
      exchange(frame(signed_request("a", "helper.ping")) + frame(signed_request("b", "helper.ping")));
  const std::string body = R"({"version":1,"id":"a","ok":true,"data":")" + std::string(kDigest) +
                           R"(","error":null})";
  EXPECT_EQ(answer, frame(body));
}

// The order (answer, then stop) is the dispatcher test's; here the
// connection must run what the dispatcher left for after its answer.
TEST_F(ConnectionTest, RunsTheServiceStopTheDispatcherLeftForAfterTheAnswer) {
  services_.stop_service = [this] {
    ++stop_service_calls_;
    EXPECT_EQ(log_.snapshot().back(), "Received helper.stop_service request [s]");
  };
  EXPECT_EQ(exchange(frame(signed_request("s", "helper.stop_service"))),
            frame(R"({"version":1,"id":"s","ok":true,"data":null,"error":null})"));
  EXPECT_EQ(stop_service_calls_, 1);
}

TEST_F(ConnectionTest, AnswersUndecodableTextWithAnEmptyId) {
  const std::string answer = exchange(frame("not json"));
  ASSERT_GT(answer.size(), 4u);
  EXPECT_EQ(answer.substr(4).rfind(R"({"version":1,"id":"","ok":false,"data":null,"error":{"code":"INVALID_REQUEST")", 0),
            0u)
      << answer;
  EXPECT_EQ(frame(answer.substr(4)), answer);
  EXPECT_TRUE(log_.snapshot().empty());
}

TEST_F(ConnectionTest, RefusedClientGetsNothing) {
  // The sending side stays open: a rejected client must not be read from.
  EXPECT_EQ(exchange(frame(signed_request("a", "helper.ping")), false, false), "");
  EXPECT_EQ(log_.snapshot(), std::vector<std::string>{"Rejected unauthorized pipe client process"});
}

TEST_F(ConnectionTest, FramingFailuresEndTheConnectionWithoutAnswer) {
  struct Case {
    std::string sent;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"", {}},
      {std::string("\x05\x00", 2), {}},
      {std::string("\x0A\x00\x00\x00", 4) + "12345", {"IPC connection error: early eof"}},
      {std::string("\x00\x00\x00\x05", 4), {"IPC connection error: frame too large: 83886080"}},
      {frame("\xFF"), {"IPC connection error: invalid utf-8 sequence of 1 bytes from index 0"}},
  };
  for (const auto& c : cases) {
    ServiceLog fresh;
    services_.log = &fresh;
    EXPECT_EQ(exchange(c.sent), "");
    EXPECT_EQ(fresh.snapshot(), c.log) << c.sent.size();
  }
  services_.log = &log_;
}

// A client that stops short of a whole request, while keeping its end open,
// is cut off at the deadline; the accept loop's ticket goes with the reading.
TEST_F(ConnectionTest, ClientsThatStallAreCutOffAtTheDeadline) {
  const std::string stalls[] = {"", std::string("\x05\x00", 2), std::string("\x0A\x00\x00\x00", 4) + "12345"};
  for (const auto& sent : stalls) {
    ServiceLog fresh;
    services_.log = &fresh;
    auto reading = std::make_shared<int>(0);
    ConnectionLimits limits;
    limits.deadline = std::chrono::seconds(1);
    limits.reading_ticket = reading;
    std::weak_ptr<int> ticket = reading;
    reading.reset();
    EXPECT_EQ(exchange(sent, true, false, std::move(limits)), "");
    EXPECT_EQ(fresh.snapshot(), std::vector<std::string>{"IPC connection error: no complete request within 1 seconds"})
        << sent.size();
    EXPECT_TRUE(ticket.expired());
  }
  services_.log = &log_;
  // In time, the same limits change nothing.
  ConnectionLimits limits;
  limits.deadline = std::chrono::seconds(5);
  EXPECT_NE(exchange(frame(signed_request("a", "helper.ping")), true, true, std::move(limits)), "");
}

}  // namespace
}  // namespace helper

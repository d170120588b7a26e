// Routing order and connection handling, with fake operations and an
// in-process socket pair standing in for the pipe.
#include "ipc/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <list>
#include <memory>
#include <optional>
#include <vector>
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
// Why the fake admission refuses: the refused client's own detail.
constexpr char kRefusal[] = "pid 4242, image C:\\elsewhere\\Other.exe: not CorviaTasvel.exe in the helper's folder";

// What the dispatcher reaches outside itself, as the tests set it: the fake
// core and authenticator answer through these, and a dispatcher is built for
// the lanes, deadline and log they name.
struct Fakes {
  std::function<AuthVerdict(const HelperRequest&)> verify_auth;
  std::function<Result<void>(const StartParams&, const ClientIdentity&)> start_core;
  std::function<Result<void>(const ClientIdentity&)> stop_core;
  // Unset: the default, which leaves the whole stop to the stops lane.
  std::function<BegunWork(const ClientRef&)> begin_stop;
  std::function<Result<void>(const PriorityParams&, const ClientIdentity&)> set_process_priority;
  std::function<Result<void>(const ClientIdentity&)> may_stop_service;
  std::function<bool(const ClientPrincipal&)> owner_session_alive;
  std::function<void()> stop_service;
  BlockingThreads* blocking = nullptr;
  BlockingThreads* stopping = nullptr;
  std::chrono::steady_clock::duration operation_deadline = OPERATION_DEADLINE;
  ServiceLog* log = nullptr;
};

class FakeCore final : public CoreOperations {
 public:
  explicit FakeCore(const Fakes& fakes) : fakes_(fakes) {}
  Result<void> start(const StartParams& params, const ClientIdentity& client) override {
    return fakes_.start_core(params, client);
  }
  Result<void> stop(const ClientIdentity& client) override { return fakes_.stop_core(client); }
  BegunWork begin_stop(const ClientRef& client) override {
    return fakes_.begin_stop ? fakes_.begin_stop(client) : CoreOperations::begin_stop(client);
  }
  Result<void> set_priority(const PriorityParams& params, const ClientIdentity& client) override {
    return fakes_.set_process_priority(params, client);
  }
  Result<void> authorize_stop_service(const ClientIdentity& client) override { return fakes_.may_stop_service(client); }
  bool owner_session_alive(const ClientPrincipal& owner) override { return fakes_.owner_session_alive(owner); }
  std::string expected_core_digest() override { return kDigest; }

 private:
  const Fakes& fakes_;
};

class FakeAuthenticator final : public RequestAuthenticator {
 public:
  explicit FakeAuthenticator(const Fakes& fakes) : fakes_(fakes) {}
  AuthVerdict verify(const HelperRequest& request) override { return fakes_.verify_auth(request); }

 private:
  const Fakes& fakes_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
    services_.verify_auth = [this](const HelperRequest& request) -> AuthVerdict {
      ++verify_calls_;
      if (request.auth.signature == "good") return {true, std::nullopt};
      if (request.auth.signature == "late") return {false, "Request timestamp out of window: 1 vs 7"};
      return {false, std::nullopt};
    };
    services_.start_core = [this](const StartParams& params, const ClientIdentity& client) {
      start_thread_ = std::this_thread::get_id();
      seen_sid_ = client.principal.user_sid;
      started_path_ = params.path;
      if (params.arg == "throw") throw std::runtime_error("core launcher broke");
      return outcome(start_outcome_);
    };
    services_.stop_core = [this](const ClientIdentity& client) {
      ++stop_calls_;
      seen_sid_ = client.principal.user_sid;
      return outcome(stop_outcome_);
    };
    services_.set_process_priority = [this](const PriorityParams& params, const ClientIdentity& client) {
      priority_enable_ = params.enable;
      seen_sid_ = client.principal.user_sid;
      return outcome(priority_outcome_);
    };
    services_.owner_session_alive = [this](const ClientPrincipal&) { return owner_session_alive_; };
    services_.may_stop_service = [this](const ClientIdentity& client) -> Result<void> {
      seen_sid_ = client.principal.user_sid;
      if (stop_service_refusal_.empty()) return success();
      return Failure{stop_service_refusal_};
    };
    services_.stop_service = [this] { ++stop_service_calls_; };
    services_.blocking = &blocking_;
    services_.stopping = &stopping_;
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

  static ClientRef client(std::string sid, bool administrator = false) {
    auto identity = std::make_shared<ClientIdentity>();
    identity->principal.user_sid = std::move(sid);
    identity->principal.session_id = 1;
    identity->principal.administrator = administrator;
    return identity;
  }

  // A dispatcher as services_ now names its lanes, deadline and log; one
  // built earlier stays alive for the dispatches still using it.
  const Dispatcher& dispatcher() {
    const auto same = [this](const Built& built) {
      return built.blocking == services_.blocking && built.stopping == services_.stopping &&
             built.deadline == services_.operation_deadline && built.log == services_.log;
    };
    if (built_.empty() || !same(built_.back())) {
      built_.emplace_back(services_);
      built_.back().dispatcher.emplace(authenticator_, core_, *services_.log,
                                       BlockingLanes{*services_.blocking, *services_.stopping},
                                       [this] { services_.stop_service(); }, services_.operation_deadline);
    }
    return *built_.back().dispatcher;
  }
  asio::awaitable<Dispatched> dispatch(HelperRequest r, ClientRef from) {
    return dispatcher().dispatch(std::move(r), std::move(from));
  }

  Dispatched run_dispatch(HelperRequest r, ClientRef from = client("S-1-5-21-1-1001")) {
    return asio::co_spawn(io_, dispatch(std::move(r), std::move(from)), asio::use_future).get();
  }
  // The response alone; anything due after it runs at once.
  HelperResponse run(HelperRequest r, ClientRef from = client("S-1-5-21-1-1001")) {
    Dispatched dispatched = run_dispatch(std::move(r), std::move(from));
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
  ServiceLog log_;
  Fakes services_;
  FakeCore core_{services_};
  FakeAuthenticator authenticator_{services_};
  // After the fakes: their jobs are waited for before the fakes go.
  BlockingThreads blocking_{1, 4};
  BlockingThreads stopping_{1, 4};
  struct Built {
    explicit Built(const Fakes& fakes)
        : blocking(fakes.blocking), stopping(fakes.stopping), deadline(fakes.operation_deadline), log(fakes.log) {}
    BlockingThreads* blocking;
    BlockingThreads* stopping;
    std::chrono::steady_clock::duration deadline;
    ServiceLog* log;
    std::optional<Dispatcher> dispatcher;
  };
  std::list<Built> built_;
  std::atomic<int> verify_calls_{0}, stop_calls_{0}, stop_service_calls_{0};
  std::thread::id start_thread_;
  std::string started_path_;
  std::optional<bool> priority_enable_;
  std::string start_outcome_, stop_outcome_, priority_outcome_, stop_service_refusal_;
  std::string seen_sid_;
  bool owner_session_alive_ = true;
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

TEST_F(DispatcherTest, TellsEveryOperationWhoAsks) {
  const struct {
    const char* method;
    const char* body;
  } cases[] = {
      {"core.start", R"({"path":"p","arg":"a"})"},
      {"core.stop", ""},
      {"process.set_priority", R"({"process_name":"core.exe","enable":true})"},
      {"helper.stop_service", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sid = "S-1-5-21-9-" + std::to_string(++n);
    seen_sid_.clear();
    EXPECT_TRUE(run(request(c.method, c.body), client(sid)).ok) << c.method;
    EXPECT_EQ(seen_sid_, sid) << c.method;
  }
}

TEST_F(DispatcherTest, LogsLeaveOutAnotherUsersCoreOutput) {
  const ClientPrincipal alice{"S-1-5-21-1-1001", 1, false};
  log_.append("key loaded");
  log_.append("alice's core output", std::make_shared<const ClientPrincipal>(alice));
  const auto logs_of = [&](ClientRef reader) {
    return std::get<std::vector<std::string>>(run(request("helper.logs"), std::move(reader)).data);
  };
  const std::vector<std::string> all = {"key loaded", "alice's core output"};
  EXPECT_EQ(logs_of(client("S-1-5-21-1-1001")), all);
  EXPECT_EQ(logs_of(client("S-1-5-21-1-1002")), std::vector<std::string>{"key loaded"});
  EXPECT_EQ(logs_of(client("S-1-5-21-1-1002", true)), all);
  owner_session_alive_ = false;
  EXPECT_EQ(logs_of(client("S-1-5-21-1-1002")), all);
}

TEST_F(DispatcherTest, StopServiceRefusedWhileAnotherUsersCoreRuns) {
  stop_service_refusal_ = "The core belongs to another user: the helper may not be stopped while it runs";
  Dispatched stop = run_dispatch(request("helper.stop_service"));
  expect_error(stop.response, "UNAUTHORIZED", stop_service_refusal_);
  EXPECT_FALSE(stop.after_response);
  EXPECT_EQ(stop_service_calls_, 0);
  EXPECT_EQ(log_.snapshot(), std::vector<std::string>{"Received helper.stop_service request [req-7]"});
}

// Holds blocking operations until released, and tells when they run.
class Held {
 public:
  std::function<void()> hold() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++running_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      --running_;
      changed_.notify_all();
    };
  }
  void await_running(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ >= count; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The held operations have left, so that nothing outlives the test.
  void await_gone() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  bool released_ = false;
};

// An operation that hangs is answered at the deadline with a failure that
// names it; the operation itself is left to end in the background.
TEST_F(DispatcherTest, AnswersAtTheDeadlineWhenAnOperationHangs) {
  Held held;
  services_.start_core = [wait = held.hold()](const StartParams&, const ClientIdentity&) {
    wait();
    return success();
  };
  services_.stop_core = [wait = held.hold()](const ClientIdentity&) {
    wait();
    return success();
  };
  services_.set_process_priority = [wait = held.hold()](const PriorityParams&, const ClientIdentity&) {
    wait();
    return success();
  };
  services_.operation_deadline = std::chrono::milliseconds(200);
  const struct {
    const char* method;
    const char* body;
    const char* code;
  } cases[] = {
      {"core.start", R"({"path":"p","arg":"a"})", "CORE_START_FAILED"},
      {"core.stop", "", "CORE_STOP_FAILED"},
      {"process.set_priority", R"({"process_name":"core.exe","enable":true})", "PROCESS_PRIORITY_FAILED"},
  };
  for (const auto& c : cases)
    expect_error(run(request(c.method, c.body)), c.code,
                 std::string("Operation ") + c.method + " did not finish within 200 milliseconds");
  held.release();
  held.await_gone();
}

// A start still waiting for a thread when its client is told it did not
// finish must not happen later behind the client's back.
TEST_F(DispatcherTest, WorkStillWaitingAtTheDeadlineNeverStarts) {
  Held held;
  std::atomic<int> starts{0};
  services_.start_core = [&starts, wait = held.hold()](const StartParams&, const ClientIdentity&) {
    ++starts;
    wait();
    return success();
  };
  services_.operation_deadline = std::chrono::milliseconds(200);
  const std::string body = R"({"path":"p","arg":"a"})";
  auto running = asio::co_spawn(io_, dispatch(request("core.start", body), client("S-1")), asio::use_future);
  held.await_running(1);
  const std::string late = "Operation core.start did not finish within 200 milliseconds";
  expect_error(run(request("core.start", body)), "CORE_START_FAILED", late);
  expect_error(running.get().response, "CORE_START_FAILED", late);
  held.release();
  held.await_gone();
  for (int i = 0; i < 2000 && blocking_.threads() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(blocking_.threads(), 0u);
  EXPECT_EQ(starts, 1);
}

TEST_F(DispatcherTest, RefusesAtOnceWhenTooManyOperationsWait) {
  Held held;
  BlockingThreads one_waiting(1, 1);
  services_.blocking = &one_waiting;
  services_.start_core = [wait = held.hold()](const StartParams&, const ClientIdentity&) {
    wait();
    return success();
  };
  const std::string body = R"({"path":"p","arg":"a"})";
  auto running = asio::co_spawn(io_, dispatch(request("core.start", body), client("S-1")), asio::use_future);
  held.await_running(1);
  auto waiting = asio::co_spawn(io_, dispatch(request("core.start", body), client("S-1")), asio::use_future);
  // Refused at once: this answer comes while the other two are held.
  expect_error(run(request("core.start", body)), "CORE_START_FAILED",
               "The helper is busy: too many operations are waiting");
  held.release();
  EXPECT_TRUE(running.get().response.ok);
  EXPECT_TRUE(waiting.get().response.ok);
}

// A stop the core could finish on the connection's thread is answered from
// there; the rest of one it could not runs on the stops lane; either way the
// outcome becomes the stop's response.
TEST_F(DispatcherTest, AStopFinishedAtOnceNeedsNoLaneAndTheRestRunsOnTheStopsLane) {
  std::thread::id rest_thread;
  const auto at_once = [](Result<void> outcome) {
    return [outcome](const ClientRef&) { return BegunWork{outcome, {}}; };
  };
  const auto handed_on = [&rest_thread](Result<void> outcome) {
    return [&rest_thread, outcome](const ClientRef&) {
      return BegunWork{std::nullopt, [&rest_thread, outcome] {
                         rest_thread = std::this_thread::get_id();
                         return outcome;
                       }};
    };
  };
  const struct {
    const char* what;
    std::function<BegunWork(const ClientRef&)> begin;
    std::string failure;  // empty: answered ok
    bool on_lane;
  } cases[] = {
      {"ended at once", at_once(success()), "", false},
      {"failed at once", at_once(Failure{"could not end the core"}), "could not end the core", false},
      {"handed on", handed_on(success()), "", true},
      {"failed on the lane", handed_on(Failure{"could not end the core"}), "could not end the core", true},
      {"threw while beginning",
       [](const ClientRef&) -> BegunWork { throw std::runtime_error("no memory for the hand-over"); },
       "blocking task `core.stop` failed: no memory for the hand-over", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rest_thread = {};
    services_.begin_stop = c.begin;
    const HelperResponse response = run(request("core.stop"));
    if (c.failure.empty()) EXPECT_TRUE(response.ok);
    else expect_error(response, "CORE_STOP_FAILED", c.failure);
    if (c.on_lane) {
      EXPECT_NE(rest_thread, std::thread::id());
      EXPECT_NE(rest_thread, runner_.get_id());
    } else {
      EXPECT_EQ(rest_thread, std::thread::id());
    }
  }
  EXPECT_EQ(stop_calls_, 0);
}

// A stop is never queued behind starts: with every start thread busy and
// more starts waiting, a stop still runs and answers.
TEST_F(DispatcherTest, StopsDoNotWaitInLineBehindStarts) {
  Held held;
  services_.start_core = [wait = held.hold()](const StartParams&, const ClientIdentity&) {
    wait();
    return success();
  };
  const std::string body = R"({"path":"p","arg":"a"})";
  std::vector<std::future<Dispatched>> starts;
  starts.push_back(asio::co_spawn(io_, dispatch(request("core.start", body), client("S-1")), asio::use_future));
  held.await_running(1);
  for (int i = 0; i < 3; ++i)
    starts.push_back(asio::co_spawn(io_, dispatch(request("core.start", body), client("S-1")), asio::use_future));
  services_.operation_deadline = std::chrono::seconds(20);
  EXPECT_TRUE(run(request("core.stop")).ok);
  EXPECT_EQ(stop_calls_, 1);
  held.release();
  for (auto& start : starts) EXPECT_TRUE(start.get().response.ok);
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
                   handle_connection(std::move(server),
                                     [admitted](auto&) -> Result<ClientRef> {
                                       if (!admitted) return Failure{kRefusal};
                                       return DispatcherTest::client("S-1-5-21-1-1001");
                                     },
                                     dispatcher(), std::move(limits)),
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
  EXPECT_EQ(log_.snapshot(),
            std::vector<std::string>{std::string("Rejected unauthorized pipe client process: ") + kRefusal});
}

// Clients refused at admission are counted into one entry: a flood of them
// leaves what was logged before in place.
TEST_F(ConnectionTest, ARefusedFloodLeavesTheEarlierLogInPlace) {
  std::vector<std::string> earlier;
  for (int i = 0; i < 60; ++i) earlier.push_back("earlier " + std::to_string(i));
  for (const auto& entry : earlier) log_.append(entry);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(exchange(frame(signed_request("a", "helper.ping")), false, false), "");
  auto expected = earlier;
  expected.push_back(std::string("Rejected unauthorized pipe client process (500 times), the last: ") + kRefusal);
  EXPECT_EQ(log_.snapshot(), expected);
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

// The client library against a stand-in server in this process: bounded
// connect, bounded reads, broken and oversize responses, the server-process
// check, signing, and where the key comes from.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "client/helper_client.hpp"
#include "common/text.hpp"
#include "protocol/auth.hpp"
#include "protocol/frame.hpp"
#include "protocol/methods.hpp"
#include "protocol/names.hpp"
#include "protocol/records.hpp"

namespace helper_client {
namespace {

using namespace std::chrono_literals;

constexpr char kKeyHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

helper::AuthKey test_key() { return helper::AuthKey::parse(kKeyHex).value(); }

std::string unique_pipe_name() {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\corvia-client-test-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter++);
}

Milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
}

// One pipe instance served by a thread of this process. `serve` gets the
// connected instance; the instance closes when it returns. A server that
// must hold the pipe open waits for `released()`, which the destructor sets.
class StandInServer {
 public:
  using Serve = std::function<void(HANDLE pipe, HANDLE released)>;

  explicit StandInServer(Serve serve) : name_(unique_pipe_name()), released_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    pipe_.reset(CreateNamedPipeW(helper::utf8_to_wide(name_).c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
    thread_ = std::thread([this, serve = std::move(serve)] {
      if (!ConnectNamedPipe(pipe_.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      connected_ = true;
      serve(pipe_.get(), released_.get());
      FlushFileBuffers(pipe_.get());
      pipe_.reset();
    });
  }
  ~StandInServer() {
    SetEvent(released_.get());
    // A server still waiting for its client is released by one that goes at once.
    if (!connected_) {
      const win32::UniqueFile unblock(CreateFileW(helper::utf8_to_wide(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                  nullptr, OPEN_EXISTING, 0, nullptr));
    }
    thread_.join();
  }
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  const std::string& name() const { return name_; }

  ClientOptions options(Milliseconds deadline = 10s) const {
    ClientOptions options;
    options.pipe_name = name_;
    options.call_deadline = deadline;
    options.server_check = ServerCheck::OffForStandIn;
    return options;
  }

 private:
  std::string name_;
  win32::UniqueHandle released_;
  win32::UniqueFile pipe_;
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

void write_all(HANDLE pipe, std::string_view bytes) {
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  ASSERT_EQ(written, bytes.size());
}

// The request frame the client sent, or nothing when the stream ended first.
std::optional<std::string> read_request(HANDLE pipe) {
  helper::FrameHeader header{};
  DWORD got = 0;
  if (!ReadFile(pipe, header.data(), static_cast<DWORD>(header.size()), &got, nullptr) || got != header.size())
    return std::nullopt;
  std::string body(helper::decode_frame_header(header), '\0');
  std::size_t done = 0;
  while (done < body.size()) {
    if (!ReadFile(pipe, body.data() + done, static_cast<DWORD>(body.size() - done), &got, nullptr) || got == 0)
      return std::nullopt;
    done += got;
  }
  return body;
}

void respond(HANDLE pipe, const helper::HelperResponse& response) {
  write_all(pipe, helper::encode_frame(helper::encode_response(response)).value());
}

TEST(Connect, GivesUpWhenNothingListensOnceItsPatienceIsSpent) {
  const auto start = std::chrono::steady_clock::now();
  DWORD error = 0;
  auto connection = Connection::open(unique_pipe_name(), 300ms, &error);
  ASSERT_FALSE(connection);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(connection.error().find("is the helper service running?"), std::string::npos) << connection.error();
  // It retried for its whole patience, and not much beyond (a hang would
  // show as the test's own time-out instead).
  EXPECT_GE(elapsed_since(start), 250ms);  // the tick count it measures by is coarse
  EXPECT_LT(elapsed_since(start), 20s);
}

TEST(Call, SignsTheRequestAndDecodesTheAnswer) {
  std::optional<helper::HelperRequest> seen;
  StandInServer server([&](HANDLE pipe, HANDLE) {
    const auto text = read_request(pipe);
    if (!text) return;
    auto request = helper::decode_request(*text);
    if (!request) return;
    seen = *request;
    respond(pipe, helper::ok_response(request->id, std::string("pong")));
  });
  const Client client(server.options(), test_key());
  auto response = client.call(helper::method::HELPER_PING, "");
  ASSERT_TRUE(response) << response.error();
  EXPECT_TRUE(response->ok);
  EXPECT_EQ(std::get<std::string>(response->data), "pong");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, helper::method::HELPER_PING);
  EXPECT_EQ(seen->id, response->id);
  helper::AuthKeySlot keys;
  keys.store(test_key().bytes());
  EXPECT_TRUE(helper::verify_auth(*seen, keys, helper::unix_seconds_now()));
}

TEST(Call, AnErrorResponseIsAnAnswerNotAFailure) {
  StandInServer server([](HANDLE pipe, HANDLE) {
    const auto text = read_request(pipe);
    if (!text) return;
    respond(pipe, helper::error_response(helper::decode_request(*text)->id, helper::error_code::UNKNOWN_METHOD,
                                         "Unknown method: no.such"));
  });
  const Client client(server.options(), test_key());
  auto response = client.call("no.such", "");
  ASSERT_TRUE(response) << response.error();
  EXPECT_FALSE(response->ok);
  ASSERT_TRUE(response->error);
  EXPECT_EQ(response->error->code, helper::error_code::UNKNOWN_METHOD);
  EXPECT_EQ(response->error->message, "Unknown method: no.such");
}

TEST(Call, FailsWithinItsDeadlineOnEveryBrokenAnswer) {
  struct Case {
    const char* what;
    StandInServer::Serve serve;
    std::string failure;
  };
  const std::string half_frame = std::string(helper::encode_frame(std::string(100, 'x')).value()).substr(0, 14);
  const auto header = [](std::uint32_t length) {
    const auto bytes = helper::encode_frame_header(length);
    return std::string(bytes.begin(), bytes.end());
  };
  const Case cases[] = {
      {"reads the request and never answers",
       [](HANDLE pipe, HANDLE released) {
         static_cast<void>(read_request(pipe));
         WaitForSingleObject(released, 60000);
       },
       "the helper did not answer within 500 ms"},
      {"closes in the middle of its frame",
       [&](HANDLE pipe, HANDLE) {
         static_cast<void>(read_request(pipe));
         write_all(pipe, half_frame);
       },
       "the helper closed the pipe in the middle of its response"},
      {"closes inside the header",
       [&](HANDLE pipe, HANDLE) {
         static_cast<void>(read_request(pipe));
         write_all(pipe, header(100).substr(0, 2));
       },
       "the helper closed the pipe in the middle of its response"},
      {"announces more than a frame may hold",
       [&](HANDLE pipe, HANDLE released) {
         static_cast<void>(read_request(pipe));
         write_all(pipe, header(helper::MAX_FRAME_LEN + 1));
         WaitForSingleObject(released, 60000);
       },
       "the helper announced a frame of 1048577 bytes"},
      {"closes without a word",
       [](HANDLE pipe, HANDLE) { static_cast<void>(read_request(pipe)); },
       "the helper closed the pipe without a response (this program may not be an admitted client)"},
  };
  for (const auto& c : cases) {
    StandInServer server(c.serve);
    const Client client(server.options(500ms), test_key());
    const auto start = std::chrono::steady_clock::now();
    auto response = client.call_text(helper::method::HELPER_PING, "");
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error(), c.failure) << c.what;
    EXPECT_LT(elapsed_since(start), 20s) << c.what;
  }
}

TEST(ServerCheck, RefusesAServerThatIsNotTheNamedServiceBeforeSendingAnything) {
  struct Case {
    const char* service;
    std::string failure_part;
  };
  // A service of Wine's own runs in another process or not at all: either
  // way not in this one. A service that does not exist vouches for no one.
  const Case cases[] = {
      {"PlugPlay", "refusing to send it a request"},
      {"corvia-no-such-service", "cannot open service corvia-no-such-service: "},
  };
  for (const auto& c : cases) {
    std::atomic<bool> received{false};
    {
      StandInServer server([&](HANDLE pipe, HANDLE) { received = read_request(pipe).has_value(); });
      ClientOptions options = server.options();
      options.server_check = ServerCheck::Required;
      options.service_name = c.service;
      const Client client(std::move(options), test_key());
      auto response = client.call_text(helper::method::HELPER_PING, "");
      ASSERT_FALSE(response) << c.service;
      EXPECT_NE(response.error().find(c.failure_part), std::string::npos) << response.error();
    }  // the server has seen the client go
    EXPECT_FALSE(received) << c.service;
  }
}

// HELPER_AUTH_KEY of this process, set for one test and restored after.
class KeyVariable {
 public:
  explicit KeyVariable(const wchar_t* value) : before_(helper::secret_environment_text(helper::AUTH_KEY_VARIABLE)) {
    SetEnvironmentVariableW(helper::AUTH_KEY_VARIABLE, value);
  }
  ~KeyVariable() {
    SetEnvironmentVariableW(helper::AUTH_KEY_VARIABLE,
                            before_ ? helper::utf8_to_wide(before_->view()).c_str() : nullptr);
  }

 private:
  std::optional<helper::SecretString<char>> before_;
};

std::wstring temp_file(const std::string& contents) {
  wchar_t folder[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, folder);
  wchar_t path[MAX_PATH + 1];
  GetTempFileNameW(folder, L"key", 0, path);
  const win32::UniqueFile file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  WriteFile(file.get(), contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
  return path;
}

static_assert(key_source(true, true) == KeySource::Environment);
static_assert(key_source(true, false) == KeySource::Environment);
static_assert(key_source(false, true) == KeySource::KeyFile);
static_assert(key_source(false, false) == KeySource::MachineKeyFile);

TEST(LoadKey, TakesTheVariableThenTheFileAndNeverQuotesEither) {
  const std::string other = "ffeeddccbbaa99887766554433221100";
  const std::wstring good_file = temp_file(other + "\r\n");
  const std::wstring bad_file = temp_file("zz" + other);
  const std::wstring large_file = temp_file(std::string(70000, '0'));
  const std::wstring missing_file = good_file + L".missing";
  struct Case {
    const wchar_t* variable;  // nullptr: unset
    std::optional<std::wstring> file;
    std::string key_or_failure;
  };
  const std::wstring variable_key = helper::utf8_to_wide(kKeyHex);
  const std::wstring bad_variable = L"zz" + variable_key;
  const Case cases[] = {
      {variable_key.c_str(), good_file, kKeyHex},
      {nullptr, good_file, other},
      {bad_variable.c_str(), good_file, "the key in HELPER_AUTH_KEY is invalid hex: Invalid character 'z' at position 0"},
      {L"", good_file, "the key in HELPER_AUTH_KEY is too short: 0 bytes, at least 16 are required"},
      {nullptr, bad_file, "the key in the key file is invalid hex: "},
      {nullptr, large_file, "the key file is too large"},
      {nullptr, missing_file, "cannot open the key file: "},
  };
  for (const auto& c : cases) {
    const KeyVariable variable(c.variable);
    auto key = load_key(c.file);
    const std::string got = key ? std::string(key->to_text().view()) : key.error();
    EXPECT_EQ(got.substr(0, c.key_or_failure.size()), c.key_or_failure);
    if (!key) {
      EXPECT_EQ(got.find(kKeyHex), std::string::npos) << got;
      EXPECT_EQ(got.find(other), std::string::npos) << got;
    }
  }
  for (const auto& file : {good_file, bad_file, large_file}) DeleteFileW(file.c_str());
}

}  // namespace
}  // namespace helper_client

// corvia_client.dll as the desktop application uses it: loaded at run time,
// its functions found by name, driving the installed helper service and
// nothing else. The program runs as CorviaTasvel.exe beside helper.exe
// (run-phase.sh), which it registers and starts, so the helper admits it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/helper_client.hpp"
#include "common/environment.hpp"
#include "common/text.hpp"
#include "corvia_client.h"
#include "protocol/records.hpp"
#include "service_setup.hpp"
#include "wine_support.hpp"

namespace {

using namespace std::chrono_literals;

constexpr char kKeyHex[] = CORVIA_CLIENT_DLL_KEY;

// The DLL's functions, found as an FFI binding finds them.
struct Dll {
  win32::UniqueLibrary library;
  decltype(&corvia_client_version) version = nullptr;
  decltype(&corvia_client_open) open = nullptr;
  decltype(&corvia_client_open_named) open_named = nullptr;
  decltype(&corvia_client_call) call = nullptr;
  decltype(&corvia_client_free) free = nullptr;
  decltype(&corvia_client_last_error) last_error = nullptr;
  decltype(&corvia_client_close) close = nullptr;

  template <class Function>
  void find(Function& function, const char* name) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library.get(), name)));
    ASSERT_NE(function, nullptr) << name;
  }

  void load() {
    library.reset(LoadLibraryW(helper::utf8_to_wide(wine_test::windows_path(CORVIA_CLIENT_DLL)).c_str()));
    ASSERT_TRUE(library) << "LoadLibraryW failed: " << GetLastError();
    find(version, "corvia_client_version");
    find(open, "corvia_client_open");
    find(open_named, "corvia_client_open_named");
    find(call, "corvia_client_call");
    find(free, "corvia_client_free");
    find(last_error, "corvia_client_last_error");
    find(close, "corvia_client_close");
  }
};

struct Answer {
  int32_t status = -1;
  std::string response;
  std::string last_error;
};

class CorviaClientDll : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto own = helper::own_executable_path();
    ASSERT_TRUE(own);
    const std::wstring helper_exe = own->substr(0, own->find_last_of(L'\\') + 1) + L"helper.exe";
    name_ = helperctl::derived_service_name(helper_exe);
    static_cast<void>(helperctl::uninstall_service(name_));  // a leftover of an interrupted run
    auto key = helper_client::load_key();  // HELPER_AUTH_KEY of the phase
    ASSERT_TRUE(key) << key.error();
    helperctl::InstallOptions options;
    options.binary_path = helper_exe;
    options.key = std::move(key).value();
    auto installed = helperctl::install_service(options);
    ASSERT_TRUE(installed) << installed.error();
    auto started = helperctl::start_service(name_);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(started->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    dll().load();
  }
  static void TearDownTestSuite() { static_cast<void>(helperctl::uninstall_service(name_)); }

  static Dll& dll() {
    static Dll instance;
    return instance;
  }

  // One call on a client of the installed helper.
  static Answer call(CorviaClient* client, const char* method, const std::string& body) {
    Answer answer;
    uint8_t* response = nullptr;
    size_t length = 0;
    answer.status = dll().call(client, method, reinterpret_cast<const uint8_t*>(body.data()), body.size(), &response,
                               &length);
    if (response != nullptr) answer.response.assign(reinterpret_cast<const char*>(response), length);
    dll().free(response);
    answer.last_error = dll().last_error();
    return answer;
  }

  static inline std::string name_;
};

TEST_F(CorviaClientDll, ReportsItsVersion) { EXPECT_EQ(dll().version(), static_cast<uint32_t>(CORVIA_CLIENT_VERSION)); }

TEST_F(CorviaClientDll, PingIsAnsweredWithTheCoreDigest) {
  CorviaClient* client = nullptr;
  ASSERT_EQ(dll().open(&client), CORVIA_CLIENT_OK) << dll().last_error();
  const Answer answer = call(client, "helper.ping", "");
  dll().close(client);
  ASSERT_EQ(answer.status, CORVIA_CLIENT_OK) << answer.last_error;
  EXPECT_TRUE(answer.last_error.empty());
  const auto response = helper::decode_response(answer.response);
  ASSERT_TRUE(response) << response.error() << ": " << answer.response;
  EXPECT_TRUE(response->ok);
  EXPECT_EQ(std::get<std::string>(response->data).size(), 64u);  // the pinned digest
}

TEST_F(CorviaClientDll, OneClientServesSeveralThreadsAtOnce) {
  CorviaClient* client = nullptr;
  ASSERT_EQ(dll().open(&client), CORVIA_CLIENT_OK) << dll().last_error();
  std::vector<Answer> answers(8);
  std::vector<std::thread> threads;
  for (auto& answer : answers) threads.emplace_back([&] { answer = call(client, "helper.ping", ""); });
  for (auto& thread : threads) thread.join();
  dll().close(client);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, CORVIA_CLIENT_OK) << answer.last_error;
    EXPECT_TRUE(answer.last_error.empty()) << answer.last_error;
  }
}

TEST_F(CorviaClientDll, AFailingMethodComesBackAsTheHelpersErrorResponse) {
  struct Case {
    const char* method;
    std::string body;
    std::string_view code;
    std::string message_start;
  };
  const Case cases[] = {
      {"no.such.method", "", helper::error_code::UNKNOWN_METHOD, "Unknown method: no.such.method"},
      {"core.start", "{\"path\":1}", helper::error_code::INVALID_BODY, "invalid type: "},
  };
  CorviaClient* client = nullptr;
  ASSERT_EQ(dll().open(&client), CORVIA_CLIENT_OK) << dll().last_error();
  for (const auto& c : cases) {
    const Answer answer = call(client, c.method, c.body);
    ASSERT_EQ(answer.status, CORVIA_CLIENT_HELPER_ERROR) << c.method << ": " << answer.last_error;
    const auto response = helper::decode_response(answer.response);
    ASSERT_TRUE(response) << response.error();
    EXPECT_FALSE(response->ok);
    ASSERT_TRUE(response->error);
    EXPECT_EQ(response->error->code, c.code);
    EXPECT_EQ(response->error->message.substr(0, c.message_start.size()), c.message_start);
  }
  dll().close(client);
}

TEST_F(CorviaClientDll, FailsWithATextAndWithoutHangingWhereThereIsNoHelper) {
  // A pipe this process serves: a stand-in, whatever its name.
  const std::string stand_in = "\\\\.\\pipe\\corvia-dll-stand-in";
  const win32::UniqueFile served(CreateNamedPipeW(helper::utf8_to_wide(stand_in).c_str(), PIPE_ACCESS_DUPLEX,
                                                  PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(served);
  struct Case {
    std::string pipe;
    std::string failure_part;
  };
  const Case cases[] = {
      {"\\\\.\\pipe\\corvia-dll-no-such-pipe", "no helper pipe \\\\.\\pipe\\corvia-dll-no-such-pipe"},
      {stand_in, "refusing to send it a request"},
  };
  for (const auto& c : cases) {
    CorviaClient* client = nullptr;
    ASSERT_EQ(dll().open_named(c.pipe.c_str(), nullptr, 500, 5000, &client), CORVIA_CLIENT_OK) << dll().last_error();
    const auto start = std::chrono::steady_clock::now();
    const Answer answer = call(client, "helper.ping", "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.pipe;
    dll().close(client);
    EXPECT_EQ(answer.status, CORVIA_CLIENT_FAILED) << c.pipe;
    EXPECT_TRUE(answer.response.empty());
    EXPECT_NE(answer.last_error.find(c.failure_part), std::string::npos) << answer.last_error;
    EXPECT_EQ(answer.last_error.find(kKeyHex), std::string::npos);
  }
}

TEST_F(CorviaClientDll, WithoutAKeyNoClientOpens) {
  const auto before = helper::environment_variable(L"HELPER_AUTH_KEY");
  SetEnvironmentVariableW(L"HELPER_AUTH_KEY", nullptr);  // and the machine has no key file
  CorviaClient* client = reinterpret_cast<CorviaClient*>(1);
  const int32_t status = dll().open(&client);
  const std::string why = dll().last_error();
  SetEnvironmentVariableW(L"HELPER_AUTH_KEY", before ? before->c_str() : nullptr);
  EXPECT_EQ(status, CORVIA_CLIENT_FAILED);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(why.rfind("no key: ", 0), 0u) << why;
}

TEST_F(CorviaClientDll, NullsAreRefusedOrHarmless) {
  dll().free(nullptr);
  dll().close(nullptr);
  EXPECT_EQ(dll().open(nullptr), CORVIA_CLIENT_INVALID_ARGUMENT);
  uint8_t* response = nullptr;
  size_t length = 0;
  EXPECT_EQ(dll().call(nullptr, "helper.ping", nullptr, 0, &response, &length), CORVIA_CLIENT_INVALID_ARGUMENT);
  EXPECT_EQ(response, nullptr);
  CorviaClient* client = nullptr;
  ASSERT_EQ(dll().open(&client), CORVIA_CLIENT_OK) << dll().last_error();
  EXPECT_EQ(dll().call(client, nullptr, nullptr, 0, &response, &length), CORVIA_CLIENT_INVALID_ARGUMENT);
  EXPECT_EQ(dll().call(client, "helper.\xff", nullptr, 0, &response, &length), CORVIA_CLIENT_INVALID_ARGUMENT);
  EXPECT_EQ(dll().call(client, "helper.ping", nullptr, 3, &response, &length), CORVIA_CLIENT_INVALID_ARGUMENT);
  EXPECT_EQ(dll().call(client, "helper.ping", nullptr, 0, nullptr, &length), CORVIA_CLIENT_INVALID_ARGUMENT);
  EXPECT_FALSE(std::string(dll().last_error()).empty());
  dll().close(client);
}

}  // namespace

// The helper as a real service: registered with the service control manager
// of the test prefix, started, driven over its pipe and removed again. Each
// test suite is one phase with its own machine environment (run-phase.sh).
#include <windows.h>
#include <aclapi.h>
#include <psapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "client/helper_client.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "frames.hpp"
#include "installed_helper.hpp"
#include "protocol/auth.hpp"
#include "protocol/names.hpp"
#include "protocol/requests.hpp"
#include "service_setup.hpp"
#include "win32/owners.hpp"
#include "wine_support.hpp"

namespace {

using win32::UniqueFile;
using win32::UniqueHandle;

constexpr char kKeyHex[] = HELPER_E2E_KEY;
constexpr const char* kDefaultName = helper::DEFAULT_SERVICE_NAME;

std::wstring windows_path(const char* build_path) { return wine_test::wide(wine_test::windows_path(build_path)); }

const std::wstring& work_folder() {
  static const std::wstring folder = windows_path(HELPER_E2E_WORK_DIR);
  return folder;
}

helper::AuthKey test_key() { return helper::AuthKey::parse(kKeyHex).value(); }

bool running_under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

void make_folder(const std::wstring& path) { CreateDirectoryW(path.c_str(), nullptr); }

void copy_file(const std::wstring& from, const std::wstring& to) {
  ASSERT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE)) << "copy failed: " << GetLastError();
}

struct ProgramRun {
  DWORD exit_code = 0;
  std::string output;  // standard output and standard error together
};

// Runs a program to its end (at most 60 s) and collects what it prints.
ProgramRun run_program(const std::wstring& exe, const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle read_end, write_end;
  EXPECT_TRUE(CreatePipe(read_end.put(), write_end.put(), &inherit, 0));
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end.get();
  startup.hStdError = write_end.get();
  std::wstring command = L"\"" + exe + L"\" " + arguments;
  PROCESS_INFORMATION info{};
  ProgramRun run;
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "cannot start program: " << GetLastError();
    return run;
  }
  const UniqueHandle process(info.hProcess), thread(info.hThread);
  write_end.reset();
  std::array<char, 4096> chunk{};
  DWORD got = 0;
  while (ReadFile(read_end.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0)
    run.output.append(chunk.data(), got);
  EXPECT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  GetExitCodeProcess(process.get(), &run.exit_code);
  return run;
}

// Waits for a process to end and yields its exit code.
std::optional<DWORD> wait_for_exit(DWORD process_id, DWORD timeout_ms = 15000) {
  const UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) return std::nullopt;
  if (WaitForSingleObject(process.get(), timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

// The environment block of another process, read from its process
// parameters: how the test sees what the service removed from its own.
std::optional<std::wstring> process_environment(DWORD process_id) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
  if (!process) return std::nullopt;
  using QueryFunction = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<QueryFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  struct BasicInformation {
    LONG exit_status;
    void* peb;
    ULONG_PTR affinity;
    LONG priority;
    ULONG_PTR process_id;
    ULONG_PTR parent_id;
  } basic{};
  if (query == nullptr || query(process.get(), 0, &basic, sizeof basic, nullptr) != 0) return std::nullopt;
  // x64 layout: PEB.ProcessParameters at 0x20, its Environment at 0x80.
  char* parameters = nullptr;
  char* environment = nullptr;
  if (!ReadProcessMemory(process.get(), static_cast<char*>(basic.peb) + 0x20, &parameters, sizeof parameters, nullptr) ||
      !ReadProcessMemory(process.get(), parameters + 0x80, &environment, sizeof environment, nullptr))
    return std::nullopt;
  std::wstring block;
  for (std::size_t offset = 0; offset < (1u << 20); offset += sizeof(wchar_t)) {
    wchar_t unit = 0;
    if (!ReadProcessMemory(process.get(), environment + offset, &unit, sizeof unit, nullptr)) return std::nullopt;
    if (unit == 0 && !block.empty() && block.back() == L'\0') return block;
    block.push_back(unit);
  }
  return std::nullopt;
}

std::string error_body(const std::string& id, const std::string& code, const std::string& message) {
  return R"({"version":1,"id":)" + helper::json_quoted(id) + R"(,"ok":false,"data":null,"error":{"code":")" + code +
         R"(","message":)" + helper::json_quoted(message) + "}}";
}

using test_support::frame;

// One installed helper service for a test suite: the shared harness, on a
// copy of helper.exe under the name the suite needs.
class ServiceUnderTest {
 public:
  // Copies helper.exe as `exe_name` into `folder` and registers it.
  void install(const std::wstring& folder, const std::wstring& exe_name) {
    make_folder(work_folder());
    make_folder(folder);
    const std::wstring binary = folder + L"\\" + exe_name;
    copy_file(windows_path(HELPER_E2E_HELPER_EXE), binary);
    auto installed = helper_.install(binary, kKeyHex);
    ASSERT_TRUE(installed) << installed.error();
  }

  void remove() { helper_.remove(); }

  // Starts the service unless it runs; yields its process id.
  DWORD ensure_running() {
    auto pid = helper_.ensure_running();
    EXPECT_TRUE(pid) << pid.error();
    return pid ? pid.value() : 0;
  }

  // The stop control; true once the service's process has ended.
  bool stop() {
    auto stopped = helper_.stop();
    EXPECT_TRUE(stopped) << stopped.error();
    return static_cast<bool>(stopped);
  }

  const std::string& name() const { return helper_.name(); }
  const std::wstring& binary() const { return helper_.binary(); }

 private:
  test_support::InstalledHelper helper_;
};

// Direct requests from the test process: only development-mode phases admit
// it. Through the client library, with its check that the pipe's server is
// the service under test.
class DirectClient {
 public:
  explicit DirectClient(const std::string& service_name) : client_(options(service_name), test_key()) {}

  // The response's text; "<no response>" when the helper closed the pipe
  // without one (a client it does not admit).
  std::string send(const std::string& body) {
    auto reply = client_.exchange(body);
    if (!reply && reply.error().starts_with("the helper closed the pipe without a response")) return "<no response>";
    EXPECT_TRUE(reply) << reply.error();
    return reply ? std::move(reply).value() : std::string();
  }

  // Bytes as they are, then everything the helper sends back until it closes.
  std::string send_bytes(const std::string& bytes) {
    auto pipe = open_checked();
    if (!pipe) return {};
    EXPECT_EQ(pipe->write(bytes, kDeadline), helper_client::Io::Done);
    std::string received;
    char byte = 0;
    helper_client::Io io;
    while ((io = pipe->read_exact(&byte, 1, kDeadline)) == helper_client::Io::Done) received.push_back(byte);
    EXPECT_EQ(io, helper_client::Io::Closed) << "the helper left the pipe open";
    return received;
  }

  std::string call(const std::string& id, const std::string& method, const std::string& body = {},
                   std::int64_t clock_offset = 0, std::uint32_t version = 1) {
    auto request = helper::signed_request(id, method, body, client_key().bytes());
    request.version = version;
    if (clock_offset != 0) {
      request.auth.timestamp += clock_offset;
      client_.sign(request);
    }
    auto reply = client_.send(request);
    if (!reply && reply.error().starts_with("the helper closed the pipe without a response")) return "<no response>";
    EXPECT_TRUE(reply) << reply.error();
    return reply ? std::move(reply).value() : std::string();
  }

  // Connects, writes `bytes` and closes at once.
  void hang_up_after(const std::string& bytes) {
    auto pipe = open_checked();
    ASSERT_TRUE(pipe);
    if (!bytes.empty()) {
      EXPECT_EQ(pipe->write(bytes, kDeadline), helper_client::Io::Done);
    }
  }

  std::size_t count_in_logs(const std::string& text) {
    const std::string logs = call("logs", "helper.logs");
    std::size_t count = 0;
    for (auto at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++count;
    return count;
  }

  // The helper logs a hang-up when its read fails, which is after the
  // client has gone: look again for a while.
  void await_log_entry(const std::string& entry) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (logs_contain({entry}).empty()) return;
      Sleep(100);
    }
    ADD_FAILURE() << "never logged: " << entry;
  }

  std::vector<std::string> logs_contain(std::initializer_list<std::string> wanted) {
    const std::string logs = call("logs", "helper.logs");
    std::vector<std::string> missing;
    for (const auto& entry : wanted)
      if (logs.find(helper::json_quoted(entry)) == std::string::npos) missing.push_back(entry);
    return missing;
  }

 private:
  static constexpr helper_client::Milliseconds kDeadline{60000};

  static helper_client::ClientOptions options(const std::string& service_name) {
    helper_client::ClientOptions options;
    options.service_name = service_name;
    options.call_deadline = kDeadline;
    return options;
  }
  static const helper::AuthKey& client_key() {
    static const helper::AuthKey key = test_key();
    return key;
  }

  std::optional<helper_client::Connection> open_checked() {
    auto pipe = helper_client::Connection::open(client_.options().pipe_name, client_.options().connect_patience);
    EXPECT_TRUE(pipe) << pipe.error();
    if (!pipe) return std::nullopt;
    auto served = helper_client::check_server(*pipe, client_.options().service_name);
    EXPECT_TRUE(served) << served.error();
    if (!served) return std::nullopt;
    return std::move(pipe).value();
  }

  helper_client::Client client_;
};

// Phase: HELPER_PIPE_NAME holds "Dev", so the helper runs in development
// mode and admits the test process itself.
class DevByPipeName : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service().install(work_folder() + L"\\devpipe", L"helper.exe"); }
  static void TearDownTestSuite() { service().remove(); }
  static ServiceUnderTest& service() {
    static ServiceUnderTest instance;
    return instance;
  }
  void SetUp() override { service_pid_ = service().ensure_running(); }

  DirectClient client_{service().name()};
  DWORD service_pid_ = 0;
};

TEST_F(DevByPipeName, RunsUnderTheDefaultNameAndAnswersPing) {
  EXPECT_EQ(service().name(), kDefaultName);
  const std::string body = client_.call("p1", "helper.ping");
  EXPECT_TRUE(helper::is_ok_response(body, "p1")) << body;
  EXPECT_EQ(body.size(), std::string(R"({"version":1,"id":"p1","ok":true,"data":"","error":null})").size() + 64);
  EXPECT_TRUE(
      client_.logs_contain({"Auth key initialized", "Development mode: every local client is admitted"}).empty());
}

TEST_F(DevByPipeName, AnswersEveryErrorCode) {
  struct Case {
    std::string method, body;
    std::int64_t clock_offset;
    std::uint32_t version;
    std::string code, message;
  };
  const Case cases[] = {
      {"helper.ping", "", 0, 0, "UNSUPPORTED_VERSION", "Unsupported helper protocol version"},
      {"helper.ping", "", 0, 2, "UNSUPPORTED_VERSION", "Unsupported helper protocol version"},
      // Far enough ahead that the seconds passing before the check cannot
      // bring it into the window; the exact edge is tested with a fixed clock.
      {"helper.ping", "", 30, 1, "UNAUTHORIZED", "Unauthorized helper request"},
      {"helper.ping", "", -6, 1, "UNAUTHORIZED", "Unauthorized helper request"},
      {"Core.Start", "", 0, 1, "UNKNOWN_METHOD", "Unknown method: Core.Start"},
      {"core.start", R"({"path":"C:\\no\\such\\core.exe","arg":"run"})", 0, 1, "CORE_START_FAILED", ""},
  };
  for (const auto& c : cases) {
    const std::string body = client_.call("e1", c.method, c.body, c.clock_offset, c.version);
    if (c.message.empty()) {
      EXPECT_NE(body.find(R"("code":")" + c.code + "\""), std::string::npos) << body;
    } else {
      EXPECT_EQ(body, error_body("e1", c.code, c.message)) << c.method << " " << c.version;
    }
  }
  EXPECT_TRUE(client_.logs_contain({"Authentication failed", "Received core.start request [e1]"}).empty());

  const std::string invalid = client_.send("not json");
  EXPECT_EQ(invalid.rfind(R"({"version":1,"id":"","ok":false,"data":null,"error":{"code":"INVALID_REQUEST")", 0), 0u)
      << invalid;
}

TEST_F(DevByPipeName, RefusesBadBodiesBeforeTheOperation) {
  const std::string start = client_.call("b1", "core.start", "");
  EXPECT_EQ(start.rfind(error_body("b1", "INVALID_BODY", "EOF while parsing a value").substr(0, 90), 0), 0u) << start;
  EXPECT_NE(start.find("EOF while parsing a value"), std::string::npos) << start;
  const std::string priority = client_.call("b2", "process.set_priority", R"({"process_name":"core.exe"})");
  EXPECT_NE(priority.find(R"("code":"INVALID_BODY","message":"missing field `enable`)"), std::string::npos)
      << priority;
  EXPECT_TRUE(client_.logs_contain({"Received core.start request [b1]"}).empty());
}

TEST_F(DevByPipeName, StopsNoCoreSuccessfully) {
  EXPECT_EQ(client_.call("s1", "core.stop"), R"({"version":1,"id":"s1","ok":true,"data":null,"error":null})");
}

TEST_F(DevByPipeName, EndsBrokenFramesWithoutAnswerAndLogsThem) {
  // The helper ends these connections itself, without an answer.
  struct Case {
    std::string bytes;
    std::string log_entry;
  };
  const Case refused[] = {
      {std::string("\x00\x00\x00\x05", 4), "IPC connection error: frame too large: 83886080"},
      {frame("\xFF"), "IPC connection error: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(client_.send_bytes(c.bytes), "");
    EXPECT_TRUE(client_.logs_contain({c.log_entry}).empty()) << c.log_entry;
  }

  // Clients that hang up early: inside the header is a quiet end, inside the
  // body an error.
  const std::size_t errors_before = client_.count_in_logs("IPC connection error");
  client_.hang_up_after(std::string("\x05\x00", 2));
  client_.hang_up_after("");
  client_.hang_up_after(std::string("\x0A\x00\x00\x00", 4) + "12345");
  client_.await_log_entry("IPC connection error: early eof");
  EXPECT_EQ(client_.count_in_logs("IPC connection error"), errors_before + 1);

  // Two frames back to back: one answer, then the pipe closes.
  auto request = helper::encode_request(helper::signed_request("f1", "core.stop", "", test_key().bytes()));
  EXPECT_EQ(client_.send_bytes(frame(request) + frame(request)),
            frame(R"({"version":1,"id":"f1","ok":true,"data":null,"error":null})"));
}

// Every end of the service reaches the service manager as stopped with its
// code: a stop asked for (code 0) as a clean stop, since a process that ends
// without its stopped report counts as a crash there and the failure actions
// would start the service again; a failure with its service-specific code.
void expect_reported_stop(const std::string& service_name, DWORD specific_code = 0) {
  auto status = helperctl::query_service(service_name);
  for (int i = 0; i < 200 && status && status.value().dwCurrentState != SERVICE_STOPPED; ++i) {
    Sleep(50);
    status = helperctl::query_service(service_name);
  }
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status.value().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.value().dwWin32ExitCode,
            static_cast<DWORD>(specific_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.value().dwServiceSpecificExitCode, specific_code);
}

TEST_F(DevByPipeName, StopServiceEndsTheProcessWithCodeZero) {
  EXPECT_EQ(client_.call("x1", "helper.stop_service"), R"({"version":1,"id":"x1","ok":true,"data":null,"error":null})");
  EXPECT_EQ(wait_for_exit(service_pid_), std::optional<DWORD>(0));
  expect_reported_stop(service().name());
}

TEST_F(DevByPipeName, StopControlEndsTheProcessWithCodeZero) {
  SERVICE_STATUS_PROCESS before{};
  {
    auto status = helperctl::query_service(service().name());
    ASSERT_TRUE(status);
    before = status.value();
  }
  auto stopped = helperctl::stop_service(service().name());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(wait_for_exit(before.dwProcessId), std::optional<DWORD>(0));
  expect_reported_stop(service().name());
}

// Phase: the key is valid and nothing marks development mode, so only
// CorviaTasvel.exe from the helper's folder is admitted.
class Admission : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service().install(folder(), L"helper.exe");
    SetEnvironmentVariableW(L"HELPER_AUTH_KEY", helper::utf8_to_wide(kKeyHex).c_str());
  }
  static void TearDownTestSuite() { service().remove(); }
  static ServiceUnderTest& service() {
    static ServiceUnderTest instance;
    return instance;
  }
  static std::wstring folder() { return work_folder() + L"\\admission"; }
  void SetUp() override { service_pid_ = service().ensure_running(); }

  // helperctl copied to `path`, run with `arguments`, then removed.
  static ProgramRun run_client_copy(const std::wstring& path, const std::wstring& arguments) {
    copy_file(windows_path(HELPER_E2E_HELPERCTL_EXE), path);
    ProgramRun run = run_program(path, arguments);
    DeleteFileW(path.c_str());
    return run;
  }

  DWORD service_pid_ = 0;
};

TEST_F(Admission, AdmitsTheRunnerFromTheHelpersFolderInAnyAsciiCase) {
  for (const wchar_t* name : {L"CorviaTasvel.exe", L"cORVIAtASVEL.EXE"}) {
    const ProgramRun run = run_client_copy(folder() + L"\\" + name, L"ping");
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_NE(run.output.find(R"("ok":true,"data":")"), std::string::npos) << run.output;
  }
}

TEST_F(Admission, RefusesOtherFoldersOtherNamesAndOtherPrograms) {
  make_folder(work_folder() + L"\\elsewhere");
  const std::wstring refused[] = {work_folder() + L"\\elsewhere\\CorviaTasvel.exe", folder() + L"\\Corvia.exe",
                                  folder() + L"\\CorviaTasvel.exe.exe"};
  for (const auto& path : refused) {
    const ProgramRun run = run_client_copy(path, L"ping");
    EXPECT_EQ(run.exit_code, 2u) << run.output;
    EXPECT_NE(run.output.find("closed the pipe without a response"), std::string::npos) << run.output;
  }
  DirectClient direct(service().name());  // the test program itself
  EXPECT_EQ(direct.call("d1", "helper.ping"), "<no response>");

  const ProgramRun logs = run_client_copy(folder() + L"\\CorviaTasvel.exe", L"logs");
  // Repeated refusals share one entry: "... (N times)".
  const std::string rejected = "Rejected unauthorized pipe client process";
  std::size_t rejections = 0;
  for (std::size_t at = logs.output.find(rejected); at != std::string::npos; at = logs.output.find(rejected, at + 1)) {
    const std::size_t after = at + rejected.size();
    rejections += logs.output.compare(after, 2, " (") == 0 ? std::stoul(logs.output.substr(after + 2)) : 1;
  }
  EXPECT_GE(rejections, 4u) << logs.output;
  // The entry names the newest refused process, this one, and why; JSON
  // doubles the backslashes of its image path.
  wchar_t own_image[MAX_PATH] = {};
  ASSERT_NE(GetModuleFileNameW(nullptr, own_image, MAX_PATH), 0u);
  const std::wstring own_name = std::wstring(own_image).substr(std::wstring(own_image).find_last_of(L'\\') + 1);
  const std::string refused_process = "pid " + std::to_string(GetCurrentProcessId()) + ", image ";
  const std::size_t named = logs.output.find(refused_process);
  ASSERT_NE(named, std::string::npos) << logs.output;
  const std::string why = "\\\\" + helper::wide_to_utf8_lossy(own_name) + ": not CorviaTasvel.exe in the helper's folder";
  EXPECT_NE(logs.output.find(why, named), std::string::npos) << logs.output;
  EXPECT_EQ(logs.output.find(kKeyHex), std::string::npos);
}

// The service's registry key holds the secret in its Environment value: only
// SYSTEM and Administrators may open it, by a list that inherits nothing.
TEST_F(Admission, TheServiceKeyIsOpenOnlyToSystemAndAdministrators) {
  const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + helper::utf8_to_wide(kDefaultName);
  win32::UniqueRegistryKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL | KEY_QUERY_VALUE, key.put()),
            ERROR_SUCCESS);
  DWORD size = 0;
  RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, nullptr, &size);
  std::vector<unsigned char> descriptor(size);
  ASSERT_EQ(RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor.data(), &size), ERROR_SUCCESS);
  win32::UniqueLocal<wchar_t> text;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, text.put(), nullptr));
  const std::wstring sddl = text.get();
  EXPECT_EQ(sddl, L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)") << helper::wide_to_utf8_lossy(sddl);
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExW(key.get(), L"Environment", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
}

TEST_F(Admission, RemovesTheKeyFromItsOwnEnvironment) {
  const auto environment = process_environment(service_pid_);
  ASSERT_TRUE(environment) << "cannot read the service's environment";
  EXPECT_EQ(environment->find(L"HELPER_AUTH_KEY="), std::wstring::npos);
  EXPECT_NE(environment->find(L"=") , std::wstring::npos);  // the block itself was read
}

TEST_F(Admission, RefusesAConsoleStart) {
  const ProgramRun run = run_program(service().binary(), L"");
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.output.rfind("Error: ", 0), 0u) << run.output;
  EXPECT_NE(run.output.find("1063"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
}

// The modules loaded in another process, by lower-case file name.
std::vector<std::wstring> loaded_modules(DWORD process_id) {
  const win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
  if (!process) return {};
  std::vector<HMODULE> modules(512);
  DWORD needed = 0;
  if (!EnumProcessModulesEx(process.get(), modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                            &needed, LIST_MODULES_ALL))
    return {};
  modules.resize(std::min<std::size_t>(modules.size(), needed / sizeof(HMODULE)));
  std::vector<std::wstring> names;
  for (const HMODULE module : modules) {
    wchar_t name[MAX_PATH] = {};
    if (GetModuleBaseNameW(process.get(), module, name, MAX_PATH) == 0) continue;
    std::wstring lower(name);
    for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
    names.push_back(std::move(lower));
  }
  return names;
}

bool has_module(const std::vector<std::wstring>& modules, const wchar_t* name) {
  return std::find(modules.begin(), modules.end(), name) != modules.end();
}

// A helper that no client has asked yet holds only what serving needs: the
// libraries of the error log, the core start, the signature check and
// Winsock come at their first call, or never. A signed request still works
// once the cryptography is loaded for it.
TEST_F(Admission, LoadsLaterLibrariesOnlyWhenTheyAreNeeded) {
  ASSERT_TRUE(service().stop());
  const DWORD pid = service().ensure_running();
  const auto at_rest = loaded_modules(pid);
  ASSERT_TRUE(has_module(at_rest, L"advapi32.dll")) << "the module list was not read";
  for (const wchar_t* later : {L"bcrypt.dll", L"shell32.dll", L"ole32.dll", L"user32.dll", L"userenv.dll",
                               L"wtsapi32.dll", L"ws2_32.dll"})
    EXPECT_FALSE(has_module(at_rest, later)) << helper::wide_to_utf8_lossy(later) << " loaded at rest";

  const ProgramRun ping = run_client_copy(folder() + L"\\CorviaTasvel.exe", L"ping");
  EXPECT_EQ(ping.exit_code, 0u) << ping.output;
  EXPECT_TRUE(has_module(loaded_modules(pid), L"bcrypt.dll"));
}

// Running is reported only once the pipe listens: a client that connects the
// moment it sees the service running finds the pipe. The status is polled
// as fast as the manager answers, over a few starts.
TEST_F(Admission, ThePipeListensTheMomentRunningIsReported) {
  const std::wstring pipe = helper::utf8_to_wide(helper::DEFAULT_PIPE_NAME);
  const win32::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(manager) << GetLastError();
  const win32::UniqueServiceHandle handle(OpenServiceW(manager.get(), helper::utf8_to_wide(service().name()).c_str(),
                                                       SERVICE_START | SERVICE_QUERY_STATUS));
  ASSERT_TRUE(handle) << GetLastError();
  for (int cycle = 0; cycle < 5; ++cycle) {
    ASSERT_TRUE(service().stop()) << "cycle " << cycle;
    ASSERT_TRUE(StartServiceW(handle.get(), 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS status{};
    const ULONGLONG deadline = GetTickCount64() + 15000;
    DWORD needed = 0;
    while (QueryServiceStatusEx(handle.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed) &&
           status.dwCurrentState == SERVICE_START_PENDING && GetTickCount64() < deadline) {
    }
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << "cycle " << cycle;
    const DWORD error = WaitNamedPipeW(pipe.c_str(), 1) ? ERROR_SUCCESS : GetLastError();
    EXPECT_NE(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "running reported before the pipe, cycle " << cycle;
  }
}

// Users may read and write the pipe's data but never create an instance of
// its name (FILE_CREATE_PIPE_INSTANCE is FILE_APPEND_DATA, part of generic write).
TEST_F(Admission, UsersCannotCreateInstancesOfThePipe) {
  UniqueFile pipe(CreateFileW(helper::utf8_to_wide(helper::DEFAULT_PIPE_NAME).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(pipe) << GetLastError();
  win32::UniqueLocal<> descriptor;
  PACL dacl = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            descriptor.put()),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  win32::UniqueLocal<wchar_t> text;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.get(), SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, text.put(), nullptr));
  const std::string sddl = helper::wide_to_utf8_lossy(text.get());
  unsigned users = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    win32::UniqueLocal<wchar_t> sid;
    ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, sid.put()));
    const std::wstring who = sid.get();
    if (who != L"S-1-5-11" && who != L"S-1-5-4") continue;  // authenticated and interactive users
    ++users;
    EXPECT_EQ(ace->Mask & (FILE_CREATE_PIPE_INSTANCE | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER), 0u)
        << sddl;
    EXPECT_EQ(ace->Mask & (FILE_READ_DATA | FILE_WRITE_DATA), static_cast<DWORD>(FILE_READ_DATA | FILE_WRITE_DATA))
        << sddl;
  }
  EXPECT_EQ(users, 2u) << sddl;
}

// Someone else holds an instance of the helper's pipe name while the helper
// is stopped: helperctl finds that the server is not the service's process
// and sends it nothing.
TEST_F(Admission, HelperctlSendsNothingToAPipeTheServiceDoesNotServe) {
  ASSERT_NE(service_pid_, 0u);
  ASSERT_TRUE(service().stop());
  UniqueFile squatter(CreateNamedPipeW(helper::utf8_to_wide(helper::DEFAULT_PIPE_NAME).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 65536,
                                   65536, 0, nullptr));
  ASSERT_TRUE(squatter) << GetLastError();

  const ProgramRun run = run_client_copy(folder() + L"\\CorviaTasvel.exe", L"ping");
  EXPECT_EQ(run.exit_code, 2u) << run.output;
  EXPECT_NE(run.output.find("not by the helper service CorviaTasvelHelperService"), std::string::npos) << run.output;
  // The client connected and left without writing a byte.
  DWORD available = 1;
  const BOOL peeked = PeekNamedPipe(squatter.get(), nullptr, 0, nullptr, &available, nullptr);
  EXPECT_TRUE(!peeked || available == 0) << available << " bytes reached the squatter";
}

TEST_F(Admission, StopServiceFromTheRunnerEndsTheProcess) {
  const ProgramRun run = run_client_copy(folder() + L"\\CorviaTasvel.exe", L"stop-service");
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(wait_for_exit(service_pid_), std::optional<DWORD>(0));
  expect_reported_stop(service().name());
}

// Phase: the executable's own name, helperDev, selects the service name and
// development mode; HELPER_AUTH_KEY as the phase sets it. Each key setting is
// a phase of its own, so each has a fixture of its own.
class DevByName : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service().install(work_folder() + L"\\devname", L"helperDev.exe"); }
  static void TearDownTestSuite() { service().remove(); }
  static ServiceUnderTest& service() {
    static ServiceUnderTest instance;
    return instance;
  }
  void SetUp() override { service_pid_ = service().ensure_running(); }

  DirectClient client_{service().name()};
  DWORD service_pid_ = 0;
};
using DevByNameWithoutKey = DevByName;
using DevByNameWithInvalidKey = DevByName;
using DevByNameWithShortKey = DevByName;

TEST_F(DevByName, RegistersAsHelperDevAndAdmitsAnyClient) {
  EXPECT_EQ(service().name(), "helperDev");
  EXPECT_TRUE(helper::is_ok_response(client_.call("n1", "helper.ping"), "n1"));
  EXPECT_TRUE(
      client_.logs_contain({"Auth key initialized", "Development mode: every local client is admitted"}).empty());
}

// HELPER_AUTH_KEY unset.
TEST_F(DevByNameWithoutKey, RefusesEverySignedRequest) {
  EXPECT_EQ(client_.call("k1", "helper.ping"), error_body("k1", "UNAUTHORIZED", "Unauthorized helper request"));
  EXPECT_EQ(client_.call("k2", "helper.ping", "", 0, 2),
            error_body("k2", "UNSUPPORTED_VERSION", "Unsupported helper protocol version"));
}

// HELPER_AUTH_KEY=abc.
TEST_F(DevByNameWithInvalidKey, RefusesSignedRequestsAndRemovesTheVariable) {
  EXPECT_EQ(client_.call("k3", "helper.ping"), error_body("k3", "UNAUTHORIZED", "Unauthorized helper request"));
  // The log itself is out of reach: reading it needs a valid signature.
  const auto environment = process_environment(service_pid_);
  ASSERT_TRUE(environment);
  EXPECT_EQ(environment->find(L"HELPER_AUTH_KEY="), std::wstring::npos);
}

// A 15-byte HELPER_AUTH_KEY: too short to be a secret, so even a request
// signed with it is refused, and the variable is gone.
TEST_F(DevByNameWithShortKey, RefusesRequestsSignedWithIt) {
  const auto short_key = helper::decode_hex(SHORT_KEY_HEX).value();
  ASSERT_EQ(short_key.size(), 15u);
  const auto request = helper::signed_request("k4", "helper.ping", "", short_key);
  EXPECT_EQ(client_.send(helper::encode_request(request)),
            error_body("k4", "UNAUTHORIZED", "Unauthorized helper request"));
  const auto environment = process_environment(service_pid_);
  ASSERT_TRUE(environment);
  EXPECT_EQ(environment->find(L"HELPER_AUTH_KEY="), std::wstring::npos);
}


std::wstring program_data() {
  win32::UniqueTaskMemory<wchar_t> path;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, path.put()))) return {};
  return path.get();
}

// Where the helper keeps its error log: a folder only SYSTEM and
// Administrators can change (under Wine the one user is both).
std::wstring error_log_folder() { return program_data() + L"\\CorviaTasvel\\logs"; }

std::string read_all(const std::wstring& path) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  std::string text;
  if (!file) return text;
  std::array<char, 4096> chunk{};
  DWORD got = 0;
  while (ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0)
    text.append(chunk.data(), got);
  return text;
}

bool write_text(const std::wstring& path, const std::string& text) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  return file && WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

// In development mode the core's end ends the helper, about 5 seconds later:
// a stop of its own, reported as a clean one.
TEST_F(DevByPipeName, TheCoresEndEndsTheServiceAsACleanStop) {
  const std::wstring home = work_folder() + L"\\devcore";
  make_folder(home);
  ASSERT_TRUE(write_text(home + L"\\testcore.txt", "exit 0\n"));
  const std::string core = helper::wide_to_utf8_lossy(windows_path(HELPER_E2E_TESTCORE_EXE));
  const std::string body =
      helper::encode_start_params(helper::StartParams{core, "7890", helper::wide_to_utf8_lossy(home)});
  EXPECT_TRUE(helper::is_ok_response(client_.call("c1", "core.start", body), "c1"));
  EXPECT_EQ(wait_for_exit(service_pid_, 30000), std::optional<DWORD>(0));
  expect_reported_stop(service().name());
}

// A service that must stop by itself at start, with its own code and its
// cause in the error log.
class FailedStart : public ::testing::Test {
 protected:
  // Starts the service, expects it to stop by itself with `code`, and
  // yields what it appended to the error log `log_name`.
  // A name someone else holds stays served by them: `name_free` false.
  static std::string failed_start(ServiceUnderTest& service, DWORD code, const std::wstring& log_name,
                                  bool name_free = true) {
    const std::wstring log = error_log_folder() + L"\\" + log_name;
    const std::string before = read_all(log);
    auto status = helperctl::start_service(service.name());
    EXPECT_TRUE(status) << status.error();
    if (!status) return {};
    expect_reported_stop(service.name(), code);
    // Nothing serves the name after such a start (a name that is no pipe
    // path is not found either).
    if (name_free) {
      EXPECT_FALSE(WaitNamedPipeW(helper::utf8_to_wide(helper_client::default_pipe_name()).c_str(), 1));
      const DWORD error = GetLastError();
      EXPECT_TRUE(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) << error;
    }
    const std::string after = read_all(log);
    EXPECT_EQ(after.compare(0, before.size(), before), 0) << "earlier lines must stay";
    return after.size() >= before.size() ? after.substr(before.size()) : after;
  }
};

// The pipe cannot be created, so the service run fails. One fixture per
// phase: HELPER_PIPE_NAME set to a name that is no pipe path, or the
// default name taken by someone else.
class PipeFailure : public FailedStart {
 protected:
  static void SetUpTestSuite() { service().install(work_folder() + L"\\pipefailure", L"helper.exe"); }
  static void TearDownTestSuite() { service().remove(); }
  static ServiceUnderTest& service() {
    static ServiceUnderTest instance;
    return instance;
  }
  static std::string failed_start(bool name_free = true) {
    return FailedStart::failed_start(service(), 1, L"corviatasvel_helper_error.log", name_free);
  }
  // Only the holder serves the name: a client's server is this process.
  static void expect_only_holder_serves(const std::wstring& name) {
    const UniqueFile client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(client) << GetLastError();
    ULONG server = 0;
    ASSERT_TRUE(GetNamedPipeServerProcessId(client.get(), &server)) << GetLastError();
    EXPECT_EQ(server, GetCurrentProcessId()) << "someone beside the holder serves the name";
  }
};
using InvalidPipeName = PipeFailure;
using TakenPipeName = PipeFailure;
// Its own phase: Wine cannot show it, and its skip must not hide the rest.
using TakenPipeNameByOpenHolder = PipeFailure;

TEST_F(InvalidPipeName, StopsTheServiceWithOneErrorLogLine) {
  const std::string added = failed_start();
  EXPECT_EQ(added.rfind("[", 0), 0u) << added;
  EXPECT_NE(added.find("] service error: "), std::string::npos) << added;
  EXPECT_NE(added.find("(os error "), std::string::npos) << added;
  EXPECT_EQ(added.find('\n'), added.size() - 1) << added;
}

// Someone planted links at every place the error log could be: a hard link
// named like the log to a file of theirs (the old temporary folders), a
// file at the log folder's place, then a hard link at the log's own place.
// The helper writes through none of them and still logs into a folder of
// its own.
TEST_F(InvalidPipeName, WritesThroughNoPlantedLink) {
  const std::wstring log_name = L"corviatasvel_helper_error.log";
  make_folder(work_folder());
  const std::wstring victim = work_folder() + L"\\victim.txt";
  const std::string victim_text = "someone else's file\n";
  ASSERT_TRUE(write_text(victim, victim_text));
  std::vector<std::wstring> planted;
  wchar_t buffer[MAX_PATH + 1] = {};
  if (GetTempPathW(MAX_PATH + 1, buffer) != 0) planted.push_back(std::wstring(buffer) + log_name);
  if (GetWindowsDirectoryW(buffer, MAX_PATH) != 0) planted.push_back(std::wstring(buffer) + L"\\Temp\\" + log_name);
  for (const auto& path : planted) {
    DeleteFileW(path.c_str());
    ASSERT_TRUE(CreateHardLinkW(path.c_str(), victim.c_str(), nullptr)) << GetLastError();
  }
  const std::wstring folder = error_log_folder();
  ASSERT_TRUE(CreateDirectoryW((program_data() + L"\\CorviaTasvel").c_str(), nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring log = folder + L"\\" + log_name;
  const std::wstring earlier = folder + L".earlier." + std::to_wstring(GetTickCount64());
  ASSERT_TRUE(MoveFileW(folder.c_str(), earlier.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) << GetLastError();
  ASSERT_TRUE(write_text(folder, "not a folder"));

  const std::string added = failed_start();
  EXPECT_EQ(read_all(victim), victim_text) << "the helper wrote through a planted link";
  EXPECT_NE(added.find("] service error: "), std::string::npos) << added;
  EXPECT_TRUE(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY);

  ASSERT_TRUE(DeleteFileW(log.c_str()));
  ASSERT_TRUE(CreateHardLinkW(log.c_str(), victim.c_str(), nullptr)) << GetLastError();
  static_cast<void>(failed_start());
  EXPECT_EQ(read_all(victim), victim_text) << "the helper wrote through a hard link";
  DeleteFileW(log.c_str());
  for (const auto& path : planted) DeleteFileW(path.c_str());
}

// Someone holds the helper's pipe name before it starts: the helper must not
// serve beside them, so its start fails. A holder that allows one instance
// is refused a second one on every system: with ERROR_ACCESS_DENIED where
// the helper's first-instance flag is checked first (Windows), with
// ERROR_PIPE_BUSY where only the instance limit is (Wine).
TEST_F(TakenPipeName, ByAOneInstanceHolderStopsTheService) {
  const std::wstring name = helper::utf8_to_wide(helper_client::default_pipe_name());
  UniqueFile squatter(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(squatter) << GetLastError();
  const std::string added = failed_start(false);
  const DWORD refused = running_under_wine() ? ERROR_PIPE_BUSY : ERROR_ACCESS_DENIED;
  EXPECT_NE(added.find("(os error " + std::to_string(refused) + ")"), std::string::npos) << added;
  expect_only_holder_serves(name);
}

// A holder that allows any number of instances: only the helper's
// first-instance flag refuses it, and Wine does not enforce that flag (a
// second creation of the name succeeds there).
TEST_F(TakenPipeNameByOpenHolder, StopsTheService) {
  if (running_under_wine())
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE: a second creation of a pipe name succeeds";
  const std::wstring name = helper::utf8_to_wide(helper_client::default_pipe_name());
  UniqueFile squatter(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096,
                                   4096, 0, nullptr));
  ASSERT_TRUE(squatter) << GetLastError();
  const std::string added = failed_start(false);
  EXPECT_NE(added.find("(os error 5)"), std::string::npos) << added;
  expect_only_holder_serves(name);
}

}  // namespace

// Hostile clients: refused by admission, by authentication, by the frame and
// JSON limits and by the core checks, each with its answer and log entry,
// while the helper goes on serving.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "harness.hpp"
#include "service_setup.hpp"
#include "phases.hpp"
#include "protocol/requests.hpp"
#include "protocol/auth.hpp"
#include "protocol/crypto.hpp"
#include "wine_support.hpp"

namespace reliability {
namespace {

using namespace std::chrono_literals;

using wine_test::eventually;
using wine_test::TempDir;
using wine_test::wide;
using wine_test::write_file;

constexpr DWORD kProbeAnswered = 0;
constexpr DWORD kProbeClosed = 3;

std::wstring parent_of(const std::wstring& folder) { return folder.substr(0, folder.find_last_of(L'\\')); }

// Runs a copy of this program at `path` as a one-shot client (or as what
// `mode` says); its exit code.
std::optional<DWORD> probe_from(const std::wstring& path, const std::wstring& mode = L"--probe") {
  CreateDirectoryW(parent_of(path).c_str(), nullptr);
  const std::wstring self = own_folder() + L"\\CorviaTasvel.exe";
  // The same file under another letter case is run as it is.
  const bool copy = CompareStringOrdinal(path.c_str(), -1, self.c_str(), -1, TRUE) != CSTR_EQUAL;
  if (copy && !CopyFileW(self.c_str(), path.c_str(), FALSE)) return std::nullopt;
  std::wstring command = L"\"" + path + L"\" " + mode;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  const BOOL started =
      CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &created);
  std::optional<DWORD> code;
  if (started) {
    const UniqueHandle thread(created.hThread);
    const UniqueHandle process(created.hProcess);
    code = wait_for_exit(process.get(), 60000);
    if (!code) TerminateProcess(process.get(), 1);
  }
  if (copy) DeleteFileW(path.c_str());
  return code;
}

std::string expected_digest() {
  const Exchange ping = call("helper.ping");
  return ping.answered_once() && ping.response->ok ? data_string(*ping.response) : std::string();
}

std::string file_digest(const std::string& path) {
  const auto content = wine_test::read_file(path);
  helper::Sha256 hash;
  if (content) hash.update(std::span(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()));
  const auto digest = hash.finish();
  return helper::to_hex(digest);
}

bool helper_serves() {
  const Exchange ping = call_signed_on_connect("still", "helper.ping");
  return ping.answered_once() && ping.response->ok && ping.response->id == "still";
}

TEST_F(ServicePhase, AdmissionRefusesOtherNamesAndFolders) {
  const std::wstring bin = own_folder();
  const std::wstring elsewhere = parent_of(bin) + L"\\elsewhere";
  struct Case {
    std::wstring path;
    DWORD expected;
  };
  const Case cases[] = {
      {bin + L"\\cORVIAtASVEL.EXE", kProbeAnswered},  // ASCII letter case is ignored
      {bin + L"\\Corvia.exe", kProbeClosed},
      {bin + L"\\CorviaTasvel.exe.exe", kProbeClosed},
      {elsewhere + L"\\CorviaTasvel.exe", kProbeClosed},
      {bin + L"\\CorviaTasv\u00e9l.exe", kProbeClosed},   // a non-ASCII letter in the name
      {bin + L"\\CorviaTasv\u0435l.exe", kProbeClosed},   // Cyrillic e, same glyph
  };
  const LogCursor cursor;
  unsigned refusals = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(probe_from(c.path), std::optional<DWORD>(c.expected)) << helper::wide_to_utf8_lossy(c.path);
    refusals += c.expected == kProbeClosed ? 1 : 0;
  }
  const auto entries = cursor.entries_since();
  ASSERT_TRUE(entries);
  EXPECT_EQ(count_refusals(*entries), refusals) << testing::PrintToString(*entries);
  EXPECT_TRUE(helper_serves());
}

// Refused clients are counted into one entry: a flood of them leaves what
// was logged before in place.
TEST_F(ServicePhase, ARefusedFloodLeavesTheEarlierLogInPlace) {
  const LogCursor cursor;
  const std::vector<std::string> before = helper_logs();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(probe_from(own_folder() + L"\\Flooder.exe", L"--flood 500"), std::optional<DWORD>(kProbeClosed));
  const std::vector<std::string> after = helper_logs();
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after.back().starts_with("Rejected unauthorized pipe client process (500 times), the last: pid "))
      << after.back();
  // At most the oldest entry made room for that one.
  ASSERT_LE(after.size(), before.size() + 1);
  const std::size_t dropped = before.size() + 1 - after.size();
  EXPECT_LE(dropped, 1u);
  EXPECT_TRUE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(dropped), before.end(), after.begin()))
      << testing::PrintToString(after);
  EXPECT_TRUE(cursor.entries_since());
  EXPECT_TRUE(helper_serves());
}

TEST_F(ServicePhase, AuthenticationRefusesTamperedStaleAndForeignRequests) {
  using Tamper = void (*)(helper::HelperRequest&);
  struct Case {
    const char* name;
    Tamper tamper;
    bool out_of_window;
  };
  const Case refused[] = {
      {"method", [](helper::HelperRequest& r) { r.method = "helper.logs"; }, false},
      {"body", [](helper::HelperRequest& r) { r.body += " "; }, false},
      {"signature digit", [](helper::HelperRequest& r) { r.auth.signature[10] = r.auth.signature[10] == '0' ? '1' : '0'; }, false},
      {"signature of 62 digits", [](helper::HelperRequest& r) { r.auth.signature.resize(62); }, false},
      {"signature of 66 digits", [](helper::HelperRequest& r) { r.auth.signature += "00"; }, false},
      {"empty signature", [](helper::HelperRequest& r) { r.auth.signature.clear(); }, false},
      {"signature not hex", [](helper::HelperRequest& r) { r.auth.signature[0] = 'g'; }, false},
      {"another key", [](helper::HelperRequest& r) {
         r.auth.signature = helper::sign_request(r, helper::decode_hex("00112233445566778899aabbccddeeff").value());
       }, false},
      // Far enough ahead that the seconds passing before the check cannot
      // bring it into the window; the exact edge is tested with a fixed clock.
      {"30 s ahead", [](helper::HelperRequest& r) { r.auth.timestamp += 30; resign(r); }, true},
      {"6 s behind", [](helper::HelperRequest& r) { r.auth.timestamp -= 6; resign(r); }, true},
      {"a day behind", [](helper::HelperRequest& r) { r.auth.timestamp -= 86400; resign(r); }, true},
      {"timestamp 0", [](helper::HelperRequest& r) { r.auth.timestamp = 0; resign(r); }, true},
  };
  for (const auto& c : refused) {
    const LogCursor cursor;
    auto request = signed_request("a1", "helper.ping", R"({"x":1})");
    c.tamper(request);
    const Exchange exchange = call(request);
    ASSERT_TRUE(exchange.answered_once()) << c.name << ": " << exchange.describe();
    EXPECT_EQ(exchange.response->id, "a1");
    EXPECT_EQ(error_code(*exchange.response), "UNAUTHORIZED") << c.name;
    EXPECT_EQ(error_message(*exchange.response), "Unauthorized helper request") << c.name;
    const auto entries = cursor.entries_since();
    ASSERT_TRUE(entries) << c.name;
    if (c.out_of_window) {
      ASSERT_EQ(entries->size(), 2u) << c.name << ": " << testing::PrintToString(*entries);
      EXPECT_EQ(entries->front().rfind("Request timestamp out of window: " + std::to_string(request.auth.timestamp) + " vs ", 0), 0u)
          << entries->front();
      EXPECT_EQ(entries->back(), "Authentication failed");
    } else {
      EXPECT_EQ(*entries, std::vector<std::string>{"Authentication failed"}) << c.name;
    }
  }

  // The edges of what is accepted, so that the refusals above are for the
  // reasons named.
  using Adjust = void (*)(helper::HelperRequest&);
  const std::pair<const char*, Adjust> accepted[] = {
      {"5 s ahead", [](helper::HelperRequest& r) { r.auth.timestamp += 5; resign(r); }},
      {"4 s behind", [](helper::HelperRequest& r) { r.auth.timestamp -= 4; resign(r); }},
      {"upper-case signature", [](helper::HelperRequest& r) {
         for (auto& c : r.auth.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"another id", [](helper::HelperRequest& r) { r.id = "changed after signing"; }},
  };
  for (const auto& [name, adjust] : accepted) {
    auto request = signed_request("a2", "helper.ping", R"({"x":1})");
    adjust(request);
    EXPECT_EQ(outcome(call(request)), "") << name;
  }

  // Without the auth member the request is no request at all.
  const Exchange bare = exchange_bytes(frame(R"({"version":1,"id":"a3","method":"helper.ping","body":""})"));
  ASSERT_TRUE(bare.answered_once()) << bare.describe();
  EXPECT_EQ(bare.response->id, "");
  EXPECT_EQ(error_code(*bare.response), "INVALID_REQUEST");
  EXPECT_EQ(error_message(*bare.response).rfind("missing field `auth`", 0), 0u) << error_message(*bare.response);
  EXPECT_TRUE(helper_serves());
}

TEST_F(ServicePhase, OversizedAndDeeplyNestedFrames) {
  {
    const LogCursor cursor;
    // Announced and sent in full: refused after the header, never answered.
    const Exchange too_large = exchange_bytes(frame_header(1048577) + std::string(1048577, ' '), 30000ms);
    EXPECT_TRUE(too_large.connected);
    EXPECT_EQ(too_large.reply, Io::Closed) << too_large.describe();
    std::optional<std::vector<std::string>> entries;
    EXPECT_TRUE(eventually([&] { return (entries = cursor.entries_since()) && !entries->empty(); }));
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, std::vector<std::string>{"IPC connection error: frame too large: 1048577"});
  }
  {
    const Exchange huge_header = exchange_bytes(std::string("\xFF\xFF\xFF\xFF", 4), 30000ms);
    EXPECT_EQ(huge_header.reply, Io::Closed) << huge_header.describe();
  }

  // Frames of exactly the limit are read in full and answered.
  const std::string brackets(1048576, '[');
  const std::string nested_member = [] {
    std::string text = R"({"x":)";
    text += std::string(1048576 - text.size() - 1, '[');
    return text + "}";
  }();
  const std::string padded_ping = [] {
    std::string text = encoded(signed_request("big", "helper.ping"));
    return text + std::string(1048576 - text.size(), ' ');
  }();
  struct Case {
    const char* name;
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {"1 MiB of brackets", brackets, "INVALID_REQUEST"},
      {"1 MiB of brackets under an unknown member", nested_member, "INVALID_REQUEST"},
      {"a request padded to 1 MiB", padded_ping, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.text.size(), 1048576u);
    const Exchange exchange = exchange_bytes(frame(c.text), 60000ms);
    ASSERT_TRUE(exchange.answered_once()) << c.name << ": " << exchange.describe();
    EXPECT_EQ(error_code(*exchange.response), c.code) << c.name << ": " << error_message(*exchange.response);
  }

  // Nested brackets as the parameters of a signed core.start.
  const Exchange nested_body = call("core.start", std::string(1048000, '['));
  ASSERT_TRUE(nested_body.answered_once()) << nested_body.describe();
  EXPECT_EQ(error_code(*nested_body.response), "INVALID_BODY");
  EXPECT_TRUE(helper_serves());
}

TEST_F(ServicePhase, CoreChecksRefuseFlagsForbiddenCharactersAndForeignCores) {
  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "report r.txt\nwait\n"));
  ASSERT_EQ(outcome(call("core.start", helper::encode_start_params({core_path(), "7890", home.path()}))), "");
  const auto report = wine_test::await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  const UniqueHandle running = wine_test::open_process(std::stoul(report->at("pid")));

  const std::string flag = "core arg must not be a flag";
  const std::string forbidden = "core arg contains forbidden characters";
  const std::pair<std::string, std::string> arguments[] = {
      {"-p", flag},
      {"-1", flag},
      {"-", flag},
      {"--config=C:\\run\\core.sock", flag},
      {"-C:\\run\\core.sock", flag},
      {"C:\\run\\a;b.sock", forbidden},
      {"C:\\run\\a|b.sock", forbidden},
      {"C:\\run\\a&b.sock", forbidden},
      {"C:\\run\\$x.sock", forbidden},
      {"C:\\run\\`x`.sock", forbidden},
      {"C:\\run\\a\"b.sock", forbidden},
      {"C:\\run\\a*b.sock", forbidden},
      {"C:\\run\\a?b.sock", forbidden},
      {"C:\\run\\a<b.sock", forbidden},
      {"C:\\run\\a>b.sock", forbidden},
      {"C:\\run\\a\nb.sock", forbidden},
      {"C:\\run\\a\tb.sock", forbidden},
      {std::string("C:\\run\\a\0b.sock", 15), forbidden},
      {"C:\\run\\a\x7f" "b.sock", forbidden},
      {"C:\\run\\a\xc2\x85" "b.sock", forbidden},
      {"C:\\run\\a\xc2\x9f" "b.sock", forbidden},
      {"7890 --debug", "path must be absolute"},
      {"C:\\run\\..\\core.sock", "path must not contain '..'"},
      {"C:\\run\\core.sock.exe", "core arg path must be a socket path"},
  };
  for (const auto& [arg, message] : arguments) {
    const LogCursor cursor;
    const Exchange exchange = call("core.start", helper::encode_start_params({core_path(), arg, home.path()}));
    ASSERT_TRUE(exchange.answered_once()) << exchange.describe();
    EXPECT_EQ(error_code(*exchange.response), "CORE_START_FAILED");
    EXPECT_EQ(error_message(*exchange.response), message) << helper::utf8_lossy(arg);
    EXPECT_EQ(cursor.entries_since(), (std::vector<std::string>{"Received core.start request [t]", message}));
  }

  // A core that is not the pinned one, named by its absolute path.
  const std::string foreign = home.file("core.exe");
  ASSERT_TRUE(CopyFileW(wide(foreign_core_path()).c_str(), wide(foreign).c_str(), FALSE));
  // Another program is another size: refused on that before it is read.
  const auto size_of = [](const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data);
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  };
  const std::string size_message = "The size of the program requesting execution is " +
                                   std::to_string(size_of(foreign)) +
                                   " bytes. The helper program only allows execution of applications of " +
                                   std::to_string(size_of(core_path())) + " bytes.";
  const LogCursor cursor;
  EXPECT_EQ(outcome(call("core.start", helper::encode_start_params({foreign, "7890", home.path()}))), size_message);
  EXPECT_EQ(cursor.entries_since(), (std::vector<std::string>{"Received core.start request [t]", size_message}));
  // The pinned core with one byte changed: the pinned size, refused by its digest.
  const std::string altered = home.file("altered.exe");
  std::string bytes = wine_test::read_file(core_path()).value_or("");
  ASSERT_FALSE(bytes.empty());
  bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);
  ASSERT_TRUE(wine_test::write_file(altered, bytes));
  const std::string digest_message = "The SHA256 hash of the program requesting execution is: " + file_digest(altered) +
                                     ". The helper program only allows execution of applications with the SHA256 hash: " +
                                     expected_digest() + ".";
  EXPECT_EQ(outcome(call("core.start", helper::encode_start_params({altered, "7890", home.path()}))), digest_message);
  EXPECT_FALSE(wine_test::has_ended(running.get())) << "a refused start touched the running core";
  EXPECT_EQ(processes_named(L"testcore.exe").size(), 1u);
  EXPECT_TRUE(processes_named(L"core.exe").empty()) << "the foreign core ran";
  EXPECT_TRUE(helper_serves());
}

// The file at the requested path changes all the time while starts of it
// are under way: every start that succeeds must have run the pinned core.
// (The core launch tests' swap tests stand in the gap itself, in process.)
TEST_F(ServicePhase, CoreSwappedDuringStartsNeverRunsForeignCode) {
  TempDir home, stock;
  // The pinned core reports and ends at once, and is stopped only once the
  // started program has shown which it is (the pinned one's report, or the
  // foreign one's marker): the image of a recorded core cannot be replaced
  // (under Wine not even once it has ended), and the file must be free
  // between starts for swaps to happen.
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "report r.txt\nexit 0\n"));
  const std::wstring report = wide(home.file("r.txt"));
  const std::wstring marker = wide(home.file("foreign.txt"));
  const auto exists = [](const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; };
  const std::string target = stock.file("core.exe");
  const std::wstring pinned = wide(core_path());
  const std::wstring foreign = wide(foreign_core_path());
  ASSERT_TRUE(CopyFileW(pinned.c_str(), wide(target).c_str(), FALSE));

  std::atomic<bool> swapping{true};
  std::atomic<unsigned> swaps{0}, blocked{0};
  std::thread swapper([&] {
    for (unsigned i = 0; swapping; ++i) {
      const std::wstring staged = wide(stock.file("staged-" + std::to_string(i) + ".exe"));
      CopyFileW(i % 2 == 0 ? foreign.c_str() : pinned.c_str(), staged.c_str(), FALSE);
      if (MoveFileExW(staged.c_str(), wide(target).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ++swaps;
      } else {
        ++blocked;
        DeleteFileW(staged.c_str());
      }
      Sleep(i % 7);
    }
  });
  // Goes on until the race has met both files: a start that ran the pinned
  // core, and a start that found the foreign file in place (refused on its
  // size or digest). Without the second, the swaps never reached the helper
  // and the run proves nothing.
  unsigned started = 0, mismatched = 0, other = 0;
  for (unsigned i = 0; i < 200 && (started == 0 || mismatched == 0 || i < 40); ++i) {
    const std::string result = outcome(call("core.start", helper::encode_start_params({target, "7890", home.path()})));
    if (result.empty()) {
      ++started;
      EXPECT_TRUE(eventually([&] { return exists(report) || exists(marker); })) << "start " << i << " showed nothing";
      DeleteFileW(report.c_str());
    } else if (result.rfind("The SHA256 hash of the program requesting execution is: ", 0) == 0 ||
               result.rfind("The size of the program requesting execution is ", 0) == 0) {
      ++mismatched;
    } else {
      ++other;
    }
    call("core.stop");
    if (exists(marker)) break;
  }
  swapping = false;
  swapper.join();
  report_figure("swap race: " + std::to_string(started) + " starts, " + std::to_string(mismatched) +
                " digest or size refusals, " + std::to_string(other) + " other refusals; " + std::to_string(swaps.load()) +
                " swaps, " + std::to_string(blocked.load()) + " swaps blocked");
  EXPECT_EQ(outcome(call("core.stop")), "");
  EXPECT_FALSE(exists(marker)) << "the helper started a file other than the one it hashed";
  EXPECT_GT(started, 0u);
  EXPECT_GT(swaps.load(), 0u);
  EXPECT_GT(mismatched, 0u) << "no start met the foreign file";
}

// Phase "no_key": without a key nothing signed gets through, and the helper
// still answers everyone.
TEST_F(NoKeyPhase, EveryRequestIsRefusedAndTheHelperKeepsServing) {
  std::atomic<unsigned> wrong{0};
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < 16; ++c)
    threads.emplace_back([&, c] {
      for (unsigned i = 0; i < 10; ++i) {
        const char* methods[] = {"helper.ping", "helper.logs", "core.stop", "helper.stop_service"};
        const std::string id = "k" + std::to_string(c) + "-" + std::to_string(i);
        const Exchange exchange = call_signed_on_connect(id, methods[(c + i) % 4]);
        if (!exchange.answered_once() || exchange.response->id != id ||
            error_code(*exchange.response) != "UNAUTHORIZED")
          ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0u);
  auto version_two = signed_request("v2", "helper.ping");
  version_two.version = 2;
  const Exchange unsupported = call(version_two);
  ASSERT_TRUE(unsupported.answered_once());
  EXPECT_EQ(error_code(*unsupported.response), "UNSUPPORTED_VERSION");
  const UniqueHandle helper = wine_test::open_process(helper_pid_);
  EXPECT_FALSE(wine_test::has_ended(helper.get())) << "a refused helper.stop_service ended the helper";
}

// Phase "non_ascii": the helper lives in a folder whose name has a
// non-ASCII letter. A client whose folder name differs from it only in the
// case of that letter is in another folder to the admission rule; one whose
// folder name differs only in the case of ASCII letters is in the same.
class NonAsciiPhase : public testing::Test {};

// The file's identity, to tell whether two names reach one folder.
std::optional<std::pair<DWORD, DWORD>> folder_identity(const std::wstring& folder) {
  const UniqueFile handle(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle || !GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
  return std::pair(info.nFileIndexHigh, info.nFileIndexLow);
}

TEST_F(NonAsciiPhase, FolderDifferingInTheCaseOfANonAsciiLetterIsRefused) {
  // The three folders are made by the build (CMakeLists.txt) as distinct
  // folders of the host's case-sensitive file system. Wine would otherwise
  // resolve all three names to one folder and report its name as stored.
  const std::wstring work = parent_of(own_folder());
  const std::wstring helper_folder = work + L"\\\u00c4rger";  // Ärger
  const std::wstring ascii_case = work + L"\\\u00c4RGER";     // ÄRGER
  const std::wstring other_case = work + L"\\\u00e4rger";     // ärger
  const auto helper_id = folder_identity(helper_folder);
  const auto other_id = folder_identity(other_case);
  if (!helper_id || !other_id || *helper_id == *other_id || folder_identity(ascii_case) == helper_id)
    GTEST_SKIP() << "the three folders are not distinct here";

  auto& service = HelperService::instance();
  service.remove();
  ASSERT_TRUE(CopyFileW((own_folder() + L"\\helper.exe").c_str(), (helper_folder + L"\\helper.exe").c_str(), FALSE));
  service.install(helper_folder + L"\\helper.exe");
  ASSERT_NE(service.ensure_running(), 0u);

  EXPECT_EQ(probe_from(other_case + L"\\CorviaTasvel.exe"), std::optional<DWORD>(kProbeClosed));
  EXPECT_EQ(probe_from(ascii_case + L"\\CorviaTasvel.exe"), std::optional<DWORD>(kProbeAnswered));
  EXPECT_EQ(probe_from(helper_folder + L"\\CorviaTasvel.exe"), std::optional<DWORD>(kProbeAnswered));
  service.remove();
}

}  // namespace
}  // namespace reliability

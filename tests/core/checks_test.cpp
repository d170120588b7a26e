#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "core/checks.hpp"
#include "outcome.hpp"

namespace helper {
namespace {

using test_support::failure_of;

struct Case {
  std::string input;
  std::optional<std::string> failure;  // nothing: accepted
};

const char kNotAbsolute[] = "path must be absolute";
const char kParent[] = "path must not contain '..'";
const char kNul[] = "path must not contain a NUL character";
const char kRemote[] = "path must not be a network or device path";

const char kVolume[] = "\\\\?\\Volume{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}";

const Case kPathCases[] = {
    Case{"C:\\core\\core.exe", std::nullopt},
    Case{"c:/core/core.exe", std::nullopt},
    Case{"C:\\", std::nullopt},
    Case{"C:\\a..b\\.\\core..exe", std::nullopt},
    Case{"C:\\a\\...\\core.exe", std::nullopt},
    Case{"", kNotAbsolute},
    Case{"core.exe", kNotAbsolute},
    Case{"dir\\core.exe", kNotAbsolute},
    Case{"\\core\\core.exe", kNotAbsolute},       // root of the current drive
    Case{"/core/core.exe", kNotAbsolute},
    Case{"C:core.exe", kNotAbsolute},             // drive-relative
    Case{"C:", kNotAbsolute},
    Case{"1:\\core.exe", kNotAbsolute},
    Case{"\\\\server", kNotAbsolute},             // no share
    Case{"\\\\server\\", kNotAbsolute},
    Case{"\\\\", kNotAbsolute},
    Case{"\\\\.", kNotAbsolute},
    Case{"C:\\core\\..\\core.exe", kParent},
    Case{"C:/core/../core.exe", kParent},
    Case{"C:\\core\\..", kParent},
    Case{"C:\\core\\\\..\\\\core.exe", kParent},
    Case{"\\\\server\\share\\..\\x", kParent},    // '..' is reported before the share
    Case{"\\\\?\\C:\\core\\..\\core.exe", kParent},
    // In an exact verbatim path the slash is an ordinary character...
    Case{"\\\\?\\C:\\core/../core.exe", std::nullopt},
    // ...but "//?/" is normalised like any other path, slashes included.
    Case{"//?/C:/core/../core.exe", kParent},
    Case{"\\\\?/C:/core/../core.exe", kParent},

    // A NUL is refused before any other rule looks at the text.
    Case{std::string("C:\\core\\a\0b.exe", 15), kNul},
    Case{std::string("core\0.exe", 9), kNul},
    Case{std::string("\\\\server\\share\\..\\\0", 19), kNul},
    Case{std::string("\0", 1), kNul},

    // Shares, with either separator or a mix of both.
    Case{"\\\\server\\share\\core.exe", kRemote},
    Case{"//server/share", kRemote},
    Case{"\\/server/share/core.exe", kRemote},
    Case{"/\\server\\share\\core.exe", kRemote},
    Case{"\\\\?\\UNC\\server\\share\\core.exe", kRemote},
    Case{"\\\\?\\unc\\server\\share\\core.exe", kRemote},
    // Devices and other object manager names.
    Case{"\\\\.\\pipe\\name", kRemote},
    Case{"\\\\.\\C:\\core.exe", kRemote},
    Case{"//./C:/core.exe", kRemote},
    Case{"\\\\?\\pipe\\name", kRemote},
    Case{"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\core.exe", kRemote},
    Case{"\\\\?\\", kRemote},
    // Only the exact "\\?\" prefix is verbatim; the rest are device paths.
    Case{"//?/C:/core.exe", kRemote},
    Case{"\\\\?/C:\\core.exe", kRemote},
    Case{"/\\?\\C:\\core.exe", kRemote},
    // A verbatim drive path needs the backslash after the colon.
    Case{"\\\\?\\C:\\core.exe", std::nullopt},
    Case{"\\\\?\\c:\\", std::nullopt},
    Case{"\\\\?\\C:", kRemote},
    Case{"\\\\?\\C:core.exe", kRemote},
    Case{"\\\\?\\C:/core.exe", kRemote},
    Case{"\\\\?\\1:\\core.exe", kRemote},
    // A volume by its GUID name, in either case, alone or with a path below it.
    Case{kVolume, std::nullopt},
    Case{std::string(kVolume) + "\\", std::nullopt},
    Case{std::string(kVolume) + "\\core\\core.exe", std::nullopt},
    Case{"\\\\?\\vOLUME{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}\\core.exe", std::nullopt},
    Case{std::string(kVolume) + "/core.exe", kRemote},
    Case{std::string(kVolume) + "x\\core.exe", kRemote},
    Case{"\\\\?\\Volume{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f}\\core.exe", kRemote},   // 11 digits
    Case{"\\\\?\\Volume{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f00}\\core.exe", kRemote}, // 13 digits
    Case{"\\\\?\\Volume{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9g0}\\core.exe", kRemote},  // not hex
    Case{"\\\\?\\Volume{0b1c2d3e4f50-6172-8394-a5b6c7d8e9f0}\\core.exe", kRemote},   // dash moved
    Case{"\\\\?\\Volume{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0\\core.exe", kRemote},   // no brace
    Case{"\\\\?\\Volume0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}\\core.exe", kRemote},
    Case{"\\\\?\\Volume{}", kRemote},
};

TEST(CheckPath, GivesEachPathItsMessage) {
  for (const auto& c : kPathCases) EXPECT_EQ(failure_of(check_path(c.input)), c.failure) << c.input;
}

TEST(DriveLetterOf, NamesTheDriveOfDriveAndVerbatimDrivePaths) {
  const struct {
    std::string path;
    std::optional<char> drive;
  } cases[] = {
      {"C:\\core\\core.exe", 'C'},
      {"c:/core/core.exe", 'C'},
      {"z:\\", 'Z'},
      {"\\\\?\\d:\\core.exe", 'D'},
      {"C:", std::nullopt},
      {"C:core.exe", std::nullopt},
      {"1:\\core.exe", std::nullopt},
      {"\\\\?\\C:", std::nullopt},
      {"//?/C:/core.exe", std::nullopt},
      {"\\\\server\\share\\core.exe", std::nullopt},
      {std::string(kVolume) + "\\core.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_letter_of(c.path), c.drive) << c.path;
}

bool names_a_volume(std::string_view path) {
  std::string prefix(path.substr(0, 11));
  for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return prefix == "\\\\?\\VOLUME{";
}

// The OS layer asks for the type of the drive a path names. A form that
// check_path accepts without a drive letter it can see would skip that question,
// so every accepted path is a drive path or a volume name.
TEST(DriveLetterOf, CoversEveryAcceptedPathButVolumeNames) {
  for (const auto& c : kPathCases) {
    if (!check_path(c.input)) continue;  // refused: the OS layer never sees it
    EXPECT_TRUE(drive_letter_of(c.input) || names_a_volume(c.input)) << c.input;
  }
}

const Case kArgCases[] = {
    Case{"7890", std::nullopt},
    Case{"+7890", std::nullopt},
    Case{"0", std::nullopt},
    Case{"+0", std::nullopt},
    Case{"00080", std::nullopt},
    Case{"65535", std::nullopt},
    Case{"0000000000000065535", std::nullopt},
    Case{"65536", kNotAbsolute},
    Case{"99999999999999999999999", kNotAbsolute},
    Case{"+", kNotAbsolute},
    Case{"++1", kNotAbsolute},
    Case{"", kNotAbsolute},
    Case{"-p", "core arg must not be a flag"},
    Case{"-1", "core arg must not be a flag"},
    Case{"-", "core arg must not be a flag"},
    Case{"-C:\\run\\core.sock", "core arg must not be a flag"},
    Case{"C:\\run\\core.sock", std::nullopt},
    Case{"C:\\run dir\\core.sock", std::nullopt},
    Case{"C:\\run\\k\xC3\xA4rn.sock", std::nullopt},          // non-ASCII letters
    Case{"C:\\run\\~!@#%^()[]{}=,'.sock", std::nullopt},     // printable, not forbidden
    Case{"C:\\run\\core.SOCK", "core arg path must be a socket path"},
    Case{"C:\\run\\core.sock.txt", "core arg path must be a socket path"},
    Case{"C:\\run\\sock", "core arg path must be a socket path"},
    Case{"C:\\run\\..\\core.sock", kParent},
    Case{"\\\\server\\share\\core.sock", kRemote},
    Case{"//server/share/core.sock", kRemote},
    Case{"\\\\.\\pipe\\core.sock", kRemote},
    Case{"core.sock", kNotAbsolute},
    Case{".sock", kNotAbsolute},
    Case{"C:\\run|x\\core.sock", "core arg contains forbidden characters"},
    Case{"C:\\run\\core.sock\n", "core arg contains forbidden characters"},
    Case{"C:\\run\\a\tb.sock", "core arg contains forbidden characters"},
    Case{std::string("C:\\run\\a\0b.sock", 15), "core arg contains forbidden characters"},
    Case{"C:\\run\\a\x7F.sock", "core arg contains forbidden characters"},
    Case{"C:\\run\\a\xC2\x85.sock", "core arg contains forbidden characters"},  // U+0085
    Case{"C:\\run\\a\xC2\x9F.sock", "core arg contains forbidden characters"},  // U+009F
    Case{"C:\\run\\a\xC2\xA0.sock", std::nullopt},                              // U+00A0 is allowed
    Case{"C:\\run\\a\"b.sock", "core arg contains forbidden characters"},
    Case{"C:\\run\\$x.sock", "core arg contains forbidden characters"},
    Case{"C:\\run\\a&b.sock", "core arg contains forbidden characters"},
    Case{"C:\\run\\*.sock", "core arg contains forbidden characters"},
    Case{"C:\\run\\a;b.sock", "core arg contains forbidden characters"},
    Case{"C:\\run\\<a>.sock", "core arg contains forbidden characters"},
    Case{"C:\\run\\a?.sock", "core arg contains forbidden characters"},
    Case{"C:\\run\\`a`.sock", "core arg contains forbidden characters"},
    // The whole text is scanned before the path rule applies.
    Case{"relative|core.sock", "core arg contains forbidden characters"},
};

TEST(CheckCoreArg, GivesEachArgumentItsMessage) {
  for (const auto& c : kArgCases) EXPECT_EQ(failure_of(check_core_arg(c.input)), c.failure) << c.input;
}

TEST(CheckHomeDir, RunsItsStepsInOrder) {
  int probes = 0;
  const DirectoryProbe exists = [&](std::string_view path) -> Result<void> {
    ++probes;
    if (path == "C:\\home") return success();
    return Failure{HOME_DIR_MISSING};
  };
  EXPECT_EQ(failure_of(check_home_dir(std::nullopt, exists)), "home_dir is required");
  EXPECT_EQ(failure_of(check_home_dir(std::string(), exists)), kNotAbsolute);
  EXPECT_EQ(failure_of(check_home_dir(std::string("C:\\a\\..\\home"), exists)), kParent);
  EXPECT_EQ(failure_of(check_home_dir(std::string("C:\\home\0\\x", 10), exists)), kNul);
  EXPECT_EQ(failure_of(check_home_dir(std::string("\\\\server\\share\\home"), exists)), kRemote);
  EXPECT_EQ(failure_of(check_home_dir(std::string("\\\\.\\pipe\\home"), exists)), kRemote);
  EXPECT_EQ(probes, 0) << "the disk is asked only about a well-formed path";
  EXPECT_EQ(failure_of(check_home_dir(std::string("C:\\home\\core.exe"), exists)), "home_dir is not an existing directory");
  EXPECT_EQ(failure_of(check_home_dir(std::string("C:\\home"), exists)), std::nullopt);
  EXPECT_EQ(probes, 2);
}

// The folders the core is never handed, judged by place alone.
const ProtectedPlaces kPlaces{"C:\\Windows",
                              {"C:\\Program Files", "C:\\Program Files (x86)"},
                              "C:\\Users",
                              "C:\\Users\\alice"};

const Case kPlaceCases[] = {
    {"C:\\Users\\alice\\AppData\\Local\\corvia", std::nullopt},
    {"C:\\Users\\alice", std::nullopt},
    {"D:\\data\\corvia", std::nullopt},
    {"C:\\Windowsill", std::nullopt},
    {"C:\\Program Files Extra\\corvia", std::nullopt},
    {"C:\\Users\\alice2\\corvia", "home_dir must not be in another user's profile"},
    {"C:\\", "home_dir must not be the root of a drive"},
    {"D:\\", "home_dir must not be the root of a drive"},
    {"C:", "home_dir must not be the root of a drive"},
    {std::string(kVolume) + "\\", "home_dir must not be the root of a drive"},
    {std::string(kVolume) + "\\corvia", std::nullopt},
    {"C:\\Windows", "home_dir must not be in the Windows folder"},
    {"c:\\windows\\system32", "home_dir must not be in the Windows folder"},
    {"C:\\WINDOWS\\Temp\\", "home_dir must not be in the Windows folder"},
    {"C:\\Program Files", "home_dir must not be in Program Files"},
    {"C:\\Program Files (x86)\\CorviaTasvel", "home_dir must not be in Program Files"},
    {"C:\\Users", "home_dir must not be in another user's profile"},
    {"C:\\Users\\Public", "home_dir must not be in another user's profile"},
    {"c:\\users\\bob\\AppData", "home_dir must not be in another user's profile"},
};

TEST(CheckFolderPlace, RefusesSystemPlacesAndOtherProfiles) {
  for (const auto& c : kPlaceCases) EXPECT_EQ(failure_of(check_folder_place(c.input, "home_dir", kPlaces)), c.failure) << c.input;
  EXPECT_EQ(failure_of(check_folder_place("C:\\", "core arg folder", kPlaces)),
            "core arg folder must not be the root of a drive");
}

TEST(CheckFolderPlace, AnUnknownProfileLeavesNoProfileToTheUser) {
  ProtectedPlaces places = kPlaces;
  places.own_profile.clear();
  EXPECT_EQ(failure_of(check_folder_place("C:\\Users\\alice\\corvia", "home_dir", places)),
            "home_dir must not be in another user's profile");
  EXPECT_EQ(failure_of(check_folder_place("D:\\corvia", "home_dir", places)), std::nullopt);
}

TEST(SplitSocketPath, KeepsTheRootSeparator) {
  const struct {
    std::string path;
    std::string folder;
    std::string name;
  } cases[] = {
      {"C:\\run\\core.sock", "C:\\run", "core.sock"},
      {"C:/run/dir/core.sock", "C:/run/dir", "core.sock"},
      {"C:\\core.sock", "C:\\", "core.sock"},
      {"\\\\?\\C:\\run/x\\core.sock", "\\\\?\\C:\\run/x", "core.sock"},
  };
  for (const auto& c : cases) {
    const auto split = split_socket_path(c.path);
    ASSERT_TRUE(split) << c.path;
    EXPECT_EQ(split->folder, c.folder) << c.path;
    EXPECT_EQ(split->name, c.name) << c.path;
  }
}

}  // namespace
}  // namespace helper

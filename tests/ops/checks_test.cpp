/*
 * Pins down the exact message, or the lack of one, that check_path, check_core_arg and
 * check_home_dir give for a text. Two tables pair inputs with the expected failure, and a loop
 * compares them row by row. Inputs that break more than one rule fix the order of the checks. The
 * home directory check takes its disk probe as a function, so the test needs no real directory and
 * can count how often the disk is asked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ops/checks.hpp"

namespace helper {
namespace {

struct Case {
  std::string input;
  std::optional<std::string> failure;  // nothing: accepted
};

// Both tables use this: an argument that is neither a flag nor a valid port is judged as a path,
// so 65536 gets this message too.
const char kNotAbsolute[] = "path must be absolute";
const char kParent[] = "path must not contain '..'";

const Case kPathCases[] = {
    Case{"C:\\core\\core.exe", std::nullopt},
    Case{"c:/core/core.exe", std::nullopt},
    Case{"C:\\", std::nullopt},
    Case{"\\\\server\\share\\core.exe", std::nullopt},
    Case{"//server/share", std::nullopt},
    Case{"\\\\.\\pipe\\name", std::nullopt},
    Case{"\\\\?\\C:\\core.exe", std::nullopt},
    Case{"\\\\?\\UNC\\server\\share\\core.exe", std::nullopt},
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
    Case{"\\\\server\\share\\..\\x", kParent},
    Case{"\\\\?\\C:\\core\\..\\core.exe", kParent},
    // In an exact verbatim path the slash is an ordinary character...
    Case{"\\\\?\\C:\\core/../core.exe", std::nullopt},
    // ...but "//?/" is normalised like any other path, slashes included.
    Case{"//?/C:/core/../core.exe", kParent},
    Case{"\\\\?/C:/core/../core.exe", kParent},
};

TEST(CheckPath, GivesEachPathItsMessage) {
  // The input is printed on a mismatch, as nothing else tells which row failed.
  for (const auto& c : kPathCases) EXPECT_EQ(check_path(c.input), c.failure) << c.input;
}

// A port may have one plus sign and leading zeros and goes up to 65535. A leading minus makes a
// flag of the text, even before a path ending in .sock, and that ending is compared with case.
// Control characters are judged as code points, not bytes: C2 85 is U+0085 and refused, C2 A0 is
// U+00A0 and accepted. The row with a NUL gives its length, 15, because a plain literal would be
// cut at the NUL.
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
  for (const auto& c : kArgCases) EXPECT_EQ(check_core_arg(c.input), c.failure) << c.input;
}

TEST(CheckHomeDir, RunsItsStepsInOrder) {
  int probes = 0;
  const DirectoryProbe exists = [&](std::string_view path) {
    ++probes;
    // The only directory that exists for this test; the path to core.exe below it is well-formed
    // but fails here.
    return path == "C:\\home";
  };
  EXPECT_EQ(check_home_dir(std::nullopt, exists), "home_dir is required");
  // An empty text counts as given, so it gets the path message and not the one for a missing
  // home_dir.
  EXPECT_EQ(check_home_dir(std::string(), exists), kNotAbsolute);
  EXPECT_EQ(check_home_dir(std::string("C:\\a\\..\\home"), exists), kParent);
  EXPECT_EQ(probes, 0) << "the disk is asked only about a well-formed path";
  EXPECT_EQ(check_home_dir(std::string("C:\\home\\core.exe"), exists), "home_dir is not an existing directory");
  EXPECT_EQ(check_home_dir(std::string("C:\\home"), exists), std::nullopt);
  // One probe for each of the two well-formed paths; the three earlier calls returned before
  // reaching the disk.
  EXPECT_EQ(probes, 2);
}

}  // namespace
}  // namespace helper

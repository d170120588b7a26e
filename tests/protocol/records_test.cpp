/*
 * Pins the JSON form of requests, responses and method parameters, down to the wording and
 * position of each expected failure. Requests are decoded twice, once from a copy and once over
 * the frame's own bytes, and both ways must agree on the record or on the error. Start parameters
 * get the same double check over the bytes of a body. Responses are encoded, decoded again and
 * compared, including the substitute written when a text is not valid UTF-8. The expected columns
 * count bytes, so changing an input usually moves the position expected for it.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"
#include "protocol/records.hpp"

namespace helper {
namespace {

const std::string kAuth = R"("auth":{"timestamp":5,"signature":"ab"})";
// A valid request without a body, 75 bytes long, so a second value after one blank is reported at
// column 77. It is built from kAuth and must stay below it to be initialised after it.
const std::string kValid = R"({"version":1,"id":"a","method":"m",)" + kAuth + "}";

struct DecodeCase {
  std::string text;
  std::string expected;  // the failure message, or "" for success
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.text; }

class DecodeRequestFailure : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRequestFailure, GivesTheReadersDescriptionAndPosition) {
  const auto result = decode_request(GetParam().text);
  ASSERT_FALSE(result.ok()) << GetParam().text;
  EXPECT_EQ(result.error(), GetParam().expected) << GetParam().text;
}

// A number counts as an integer only if it has no fraction or exponent and fits 64 bits, so 1.0,
// 1e10, -0 and 18446744073709551616 are refused as floating point, while -5 and 4294967296 are
// integers of an invalid value. A missing member is noticed at the closing brace and a repeated
// one right after its second name. The array form needs all five elements, the body included,
// which the object form may leave out. Input that ends early gets an EOF message naming what was
// being read, even in the middle of an escape.
INSTANTIATE_TEST_SUITE_P(
    Records, DecodeRequestFailure,
    ::testing::Values(
        DecodeCase{"", "EOF while parsing a value at line 1 column 0"},
        DecodeCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        DecodeCase{"{}", "missing field `version` at line 1 column 2"},
        DecodeCase{R"({"id":"x"})", "missing field `version` at line 1 column 10"},
        DecodeCase{R"({"version":1,"id":"a","method":"m","auth":{"timestamp":5}})",
                   "missing field `signature` at line 1 column 57"},
        DecodeCase{R"({"version":1,"id":"a","method":"m"})", "missing field `auth` at line 1 column 35"},
        DecodeCase{R"({"method":"a","method":"b"})", "duplicate field `method` at line 1 column 22"},
        DecodeCase{R"({"version":1,"id":"a","method":"m","body":null,)" + kAuth + "}",
                   "invalid type: null, expected a string at line 1 column 46"},
        DecodeCase{R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
        DecodeCase{R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
        DecodeCase{R"({"version":-5})", "invalid value: integer `-5`, expected u32 at line 1 column 13"},
        DecodeCase{R"({"version":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 13"},
        DecodeCase{R"({"version":4294967296})",
                   "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        DecodeCase{R"({"version":1e10})",
                   "invalid type: floating point `10000000000.0`, expected u32 at line 1 column 15"},
        DecodeCase{R"({"version":1e-7})", "invalid type: floating point `0.0000001`, expected u32 at line 1 column 15"},
        DecodeCase{R"({"version":true})", "invalid type: boolean `true`, expected u32 at line 1 column 15"},
        DecodeCase{R"({"version":[1]})", "invalid type: sequence, expected u32 at line 1 column 11"},
        DecodeCase{R"({"version":{}})", "invalid type: map, expected u32 at line 1 column 11"},
        DecodeCase{R"({"version":1,"id":"a","method":"m","auth":{"timestamp":18446744073709551616,"signature":""}})",
                   "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 75"},
        DecodeCase{R"({"version":1,"id":"a","method":"m","auth":{"timestamp":-1,"signature":""}})",
                   "invalid value: integer `-1`, expected u64 at line 1 column 57"},
        DecodeCase{R"({"version":1,"id":7})", "invalid type: integer `7`, expected a string at line 1 column 19"},
        DecodeCase{R"({"version":1,"id":"a","method":"m","auth":null})",
                   "invalid type: null, expected struct HelperAuth at line 1 column 46"},
        DecodeCase{"5", "invalid type: integer `5`, expected struct HelperRequest at line 1 column 1"},
        DecodeCase{R"("req")", "invalid type: string \"req\", expected struct HelperRequest at line 1 column 5"},
        DecodeCase{kValid + " {}", "trailing characters at line 1 column 77"},
        DecodeCase{kValid + "\n\nx", "trailing characters at line 3 column 1"},
        // The array form.
        DecodeCase{R"([1,"a","m"])", "invalid length 4, expected struct HelperRequest with 5 elements at line 1 column 11"},
        DecodeCase{R"([1,"a","m","b",[5]])",
                   "invalid length 1, expected struct HelperAuth with 2 elements at line 1 column 18"},
        DecodeCase{R"([1,"a","m","b",[5,"ab"],6])", "trailing characters at line 1 column 25"},
        DecodeCase{R"([1,"a","m","b",[5,"ab"],])", "trailing comma at line 1 column 25"},
        DecodeCase{R"([1,"a",])", "trailing comma at line 1 column 8"},
        DecodeCase{R"([1 "a"])", "expected `,` or `]` at line 1 column 4"},
        DecodeCase{"[", "EOF while parsing a list at line 1 column 1"},
        // Syntax.
        DecodeCase{"nul", "EOF while parsing a value at line 1 column 3"},
        DecodeCase{"x", "expected value at line 1 column 1"},
        DecodeCase{"tx", "expected ident at line 1 column 2"},
        DecodeCase{R"({"id":"\ud83d"})", "unexpected end of hex escape at line 1 column 14"},
        DecodeCase{R"({"id":"\ud83d\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
        DecodeCase{R"({"id":"\ude00"})", "lone leading surrogate in hex escape at line 1 column 13"},
        DecodeCase{R"({"id":"\u12"})", "invalid escape at line 1 column 12"},
        DecodeCase{R"({"id":"\u12)", "EOF while parsing a string at line 1 column 11"},
        DecodeCase{R"({"id":"\q"})", "invalid escape at line 1 column 9"},
        DecodeCase{R"({"id":"ab)", "EOF while parsing a string at line 1 column 9"},
        DecodeCase{"{\"id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        DecodeCase{"{\"x\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        DecodeCase{R"({"version":1e400})", "number out of range at line 1 column 16"},
        DecodeCase{R"({"version":01})", "invalid number at line 1 column 13"},
        DecodeCase{R"({"version":1.})", "invalid number at line 1 column 14"},
        DecodeCase{R"({"version":-})", "invalid number at line 1 column 13"},
        DecodeCase{R"({"version":1,,})", "key must be a string at line 1 column 14"},
        DecodeCase{R"({"version":1,})", "trailing comma at line 1 column 14"},
        DecodeCase{R"({7:1})", "key must be a string at line 1 column 2"},
        DecodeCase{R"({"a" 1})", "expected `:` at line 1 column 6"},
        DecodeCase{R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        DecodeCase{R"({"version":1 "id"})", "expected `,` or `}` at line 1 column 14"},
        // Values of unknown members are still checked for syntax.
        DecodeCase{R"({"a":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        DecodeCase{R"({"a":[1,]})", "expected value at line 1 column 9"},
        DecodeCase{R"({"a":{"b" 1}})", "expected `:` at line 1 column 11"},
        DecodeCase{R"({"a":{1:2}})", "key must be a string at line 1 column 7"},
        DecodeCase{R"({"a":[[[)", "EOF while parsing a list at line 1 column 8"},
        DecodeCase{R"({"a":"\x"})", "invalid escape at line 1 column 8"},
        DecodeCase{R"({"a":"\)", "EOF while parsing a string at line 1 column 7"},
        DecodeCase{R"({"a":"bc\)", "EOF while parsing a string at line 1 column 9"},
        DecodeCase{R"({"a\)", "EOF while parsing a string at line 1 column 4"},
        DecodeCase{R"({"a":00})", "invalid number at line 1 column 7"},
        DecodeCase{R"({"a":1.e5})", "invalid number at line 1 column 8"}));

// The nested auth uses the array form inside an object, so the two forms can be mixed. The unknown
// member 1e999 passes because skipped numbers are checked for syntax but not for range; as the
// version, 1e400 is refused. A missing body reads as an empty string.
TEST(DecodeRequest, AcceptsMembersInAnyOrderWithUnknownOnesSkipped) {
  const auto request = decode_request(
      R"( { "auth" : [ 7 , "SIG" ] , "extra":{"x":[1,2.5e3,-0,{"y":null}],"z":"\u0000\ud83d\ude00"},)"
      R"("method":"helper.ping","big":1e999,"id":"r\"1\"","version":1 } )");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request.value().version, 1u);
  EXPECT_EQ(request.value().id, "r\"1\"");
  EXPECT_EQ(request.value().method, "helper.ping");
  EXPECT_EQ(request.value().body, "");
  EXPECT_EQ(request.value().auth.timestamp, 7u);
  EXPECT_EQ(request.value().auth.signature, "SIG");
}

// Strings are scanned eight bytes at a time: the byte that ends a run must
// be found at every offset within a word, in the value read and in the
// value skipped, with bytes beyond ASCII and just above the controls beside
// it.
TEST(DecodeRequest, FindsWhereARunEndsAtEveryOffsetOfAWord) {
  const std::string filler = "a\xC3\xA4 \x7F~\xE2\x82\xAC!";  // 11 bytes
  for (std::size_t n = 0; n < 20; ++n) {
    std::string run;
    while (run.size() < n) run += filler;
    // Cutting at n bytes may split a character. A last byte beyond ASCII becomes 'z', which
    // repairs n = 2, where only the first byte of a pair was left. At n = 3 it leaves that first
    // byte followed by 'z', which is not UTF-8, so the run becomes "bbb". The length stays n in
    // every case, as the offsets depend on it.
    run.resize(n);
    if (n > 0 && (static_cast<unsigned char>(run.back()) & 0x80)) run.back() = 'z';  // no cut character
    if (check_utf8(run).ok() == false) run.assign(n, 'b');
    const std::string tail = R"(","version":1,"method":"m","auth":[1,"s"]})";
    // The same run stands in a skipped member and in the id, and in both the closing quote ends
    // it.
    const auto plain = decode_request(R"({"skipped":")" + run + R"(","id":")" + run + tail);
    ASSERT_TRUE(plain.ok()) << n << ": " << plain.error();
    EXPECT_EQ(plain->id, run) << n;
    // Here a backslash ends the run. In the skipped value the escaped quote must not be taken for
    // the end of the string; in the id, text has to go on being collected after the escape.
    const auto escaped = decode_request(R"({"skipped":")" + run + R"(\"","id":")" + run + "\\n" + run + tail);
    ASSERT_TRUE(escaped.ok()) << n << ": " << escaped.error();
    EXPECT_EQ(escaped->id, run + "\n" + run) << n;
    const std::string head = R"({"id":")";
    const std::string ascii(n, '~');
    // 0x1F is the highest byte refused as a control character. The column includes that byte: the
    // head has 7 bytes, so n = 0 expects column 8.
    const auto control = decode_request(head + ascii + "\x1F" + ascii + tail);
    EXPECT_EQ(control.error(), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                                   std::to_string(head.size() + n + 1))
        << n;
  }
}

TEST(DecodeRequest, ResolvesEscapesInNamesAndValues) {
  const auto request = decode_request(
      R"({"vers\u0069on":4294967295,"id":"a\u00e9\ud83d\ude00\/\b\f\n\r\t","method":"m","body":"{\"path\":\"C:\\\\x\"}",)" +
      kAuth + "}");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request.value().version, 4294967295u);
  EXPECT_EQ(request.value().id, "a\xC3\xA9\xF0\x9F\x98\x80/\b\f\n\r\t");
  EXPECT_EQ(request.value().body, R"({"path":"C:\\x"})");
}

// The elements are version, id, method, body and auth, the last again an array of timestamp and
// signature. The timestamp is the largest u64 and must come through without passing through
// floating point, which would round it.
TEST(DecodeRequest, ArrayFormHoldsTheMembersInDeclarationOrder) {
  const auto request = decode_request(R"([2,"id","core.stop","b",[18446744073709551615,"ab"]])");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request.value().version, 2u);  // decoded; refusing it is the dispatcher's job
  EXPECT_EQ(request.value().body, "b");
  EXPECT_EQ(request.value().auth.timestamp, 18446744073709551615u);
}

// A frame may hold half a million nested brackets inside an unknown member;
// skipping them must not recurse, whether they are closed or not.
TEST(DecodeRequest, SkipsDeeplyNestedUnknownValuesWithoutRecursion) {
  // The brackets take 1048448 bytes and the rest of the request 80, so the whole text stays just
  // below 1048576 bytes.
  const std::size_t depth = 1048576 / 2 - 64;
  const std::string open(depth, '['), close(depth, ']');
  const auto closed = decode_request(R"({"x":)" + open + close + R"(,"version":1,"id":"a","method":"m",)" + kAuth + "}");
  ASSERT_TRUE(closed.ok()) << closed.error();

  // Five bytes of head and the brackets make exactly 1048576 bytes, which is also the column where
  // the input ends.
  const std::string unclosed = R"({"x":)" + std::string(1048576 - 5, '[');
  const auto result = decode_request(unclosed);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "EOF while parsing a list at line 1 column 1048576");

  // Nested objects are a case of their own, since each level has a name and a colon to be checked.
  // The text stops after a colon, so the error speaks of a missing value rather than of an open
  // list.
  std::string objects = R"({"x":)";
  for (std::size_t i = 0; i < 100000; ++i) objects += R"({"k":)";
  EXPECT_EQ(decode_request(objects).error(), "EOF while parsing a value at line 1 column " +
                                                 std::to_string(objects.size()));
}

// Bodies built from pieces whose raw and decoded forms are known: plain runs
// longer than a block, every kind of escape, text beyond ASCII, at every
// length around the 16-byte blocks, read by both decoders, in both forms of
// a request (the array form leaves a body's front only a few bytes behind
// its text, the object form a few dozen).
TEST(DecodeRequest, ReadsBodiesOfEveryLengthAndEscapeInBothDecoders) {
  struct Piece {
    std::string raw, decoded;
  };
  const Piece pieces[] = {{"a", "a"},
                          {"0123456789abcdefghij", "0123456789abcdefghij"},
                          {R"(\")", "\""},
                          {R"(\\)", "\\"},
                          {R"(\n)", "\n"},
                          {R"(\u00e9)", "\xC3\xA9"},
                          {R"(\u20AC)", "\xE2\x82\xAC"},
                          {R"(\u0000)", std::string(1, '\0')},
                          {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
                          {R"(\/\b\f\r\t)", "/\b\f\r\t"},
                          {"\xC3\xA4", "\xC3\xA4"}};
  for (std::size_t count = 0; count <= 48; ++count) {
    for (std::size_t seed = 0; seed < std::size(pieces); seed += 3) {
      std::string raw, decoded;
      for (std::size_t k = 0; k < count; ++k) {
        // Steps through the pieces by 5, which shares no factor with their number, 11, so eleven
        // steps in a row use each piece once. For example, count 2 with seed 0 takes pieces 2 and
        // 7: a quote followed by a null character.
        const Piece& piece = pieces[(k * 5 + seed + count) % std::size(pieces)];
        raw += piece.raw;
        decoded += piece.decoded;
      }
      // The text of the body starts after 43 bytes in the object form and after 12 in the array
      // form. That is how far it has to move to reach the front of the buffer.
      const std::string frames[] = {R"({"version":1,"id":"i","method":"m","body":")" + raw + R"(",)" + kAuth + "}",
                                    R"([1,"i","m",")" + raw + R"(",[5,"ab"]])"};
      for (const std::string& frame : frames) {
        const auto copied = decode_request(frame);
        ASSERT_TRUE(copied.ok()) << frame << ": " << copied.error();
        EXPECT_EQ(copied->body, decoded) << frame;
        std::string buffer = frame;
        // Taken before the move, after which buffer no longer owns the block. The pointer is only
        // compared, not read through.
        const char* const buffer_data = buffer.data();
        const auto in_place = decode_request_in_place(std::move(buffer));
        ASSERT_TRUE(in_place.ok()) << frame << ": " << in_place.error();
        EXPECT_EQ(in_place->body, decoded) << frame;
        // The id stands before the body in the frame and the signature after it, so both would
        // show damage if writing the decoded body ran into text still needed.
        EXPECT_EQ(in_place->id, "i");
        EXPECT_EQ(in_place->auth.signature, "ab");
        // The body keeps the frame's own block: no second one for it.
        if (frame.size() > 15) {
          // Common std::string implementations keep up to 15 characters inside the object, where a
          // move copies them to another address. The shortest frame here has 23 bytes.
          EXPECT_EQ(in_place->body.data(), buffer_data) << frame;
        }
      }
    }
  }
}

// The helper decodes over the frame's own bytes, which then no longer hold
// what came: any text must still give what decoding a copy gives, the same
// record or the same failure at the same line and column, also for failures
// after or inside a body whose decoded text holds line breaks.
class DecodeRequestInPlace : public ::testing::TestWithParam<std::string> {};

TEST_P(DecodeRequestInPlace, GivesWhatDecodingACopyGives) {
  const std::string& text = GetParam();
  const auto copied = decode_request(text);
  // The call consumes its argument, so it gets a copy and the parameter stays intact for the
  // messages below.
  const auto in_place = decode_request_in_place(std::string(text));
  // If the two disagree, exactly one of them failed, and the message shows that one's error: the
  // in-place error when the copy decoded, otherwise the copy's.
  ASSERT_EQ(copied.ok(), in_place.ok()) << text << ": " << (copied ? in_place.error() : copied.error());
  if (!copied) {
    EXPECT_EQ(in_place.error(), copied.error()) << text;
    return;
  }
  EXPECT_EQ(in_place->version, copied->version);
  EXPECT_EQ(in_place->id, copied->id);
  EXPECT_EQ(in_place->method, copied->method);
  EXPECT_EQ(in_place->body, copied->body);
  EXPECT_EQ(in_place->auth.timestamp, copied->auth.timestamp);
  EXPECT_EQ(in_place->auth.signature, copied->auth.signature);
}

INSTANTIATE_TEST_SUITE_P(
    Records, DecodeRequestInPlace,
    ::testing::Values(
        kValid, R"({"version":1,"id":"a","method":"m","body":"",)" + kAuth + "}",
        "{\"body\":\"a\\nb\\n\\u000a\",\n\"id\":\"x\\n\",\n\"version\":1,\n\"method\":\"m\",\n" + kAuth + "}",
        // Failures after the body, on later lines.
        "{\"body\":\"a\\nb\\nc\",\n\"id\":\"x\",\n\"version\":1,\n\"method\":\"m\",\n\"auth\":5}",
        "{\n\"body\":\"a\\n\\u00e9\\ud83d\\ude00\"\n,\n\"x\" 1}",
        "{\"body\":\"a\\nb\",\n\"body\":\"c\"}", "{\"body\":\"a\\nb\",\n\"id\":\"\\q\"}",
        "[1,\"i\",\"m\",\"a\\nb\\u00e9\",[1,\"s\"]]", "[1,\"i\",\"m\",\"a\\nb\",[1,\"s\"],\n2]",
        "[1,\"i\",\"m\",\"a\\nb\",\n[1,\"s\"]\n,\n]",
        // Failures inside the body, after escapes that made line breaks.
        "{\"id\":\"a\",\n\"body\":\"x\\ny\nz\"}", "{\"id\":\"a\",\n\"body\":\"x\\ny\x01z\"}",
        "{\"body\":\"\\n\\n\\q\"}", "{\"body\":\"\\n\\u12\"}", "{\"body\":\"\\n\\u12G4\"}",
        "{\"body\":\"\\n\\ud800x\"}", "{\"body\":\"\\n\\ud800\\x\"}", "{\"body\":\"\\n\\udc00\"}",
        "{\"body\":\"\\n\\ud800\\u0041\"}", "{\"body\":\"\\n abc", "{\"body\":\"\\n abc\\",
        "{\"body\":\"\\n abc\\u00", "{\"body\":5}", "{\"body\":\n", "[1,\"i\",\"m\",\"\\n\\u00e9"));

// Null stands for absence only because home_dir is optional; a null body in a request is refused.
// In the array form the directory is the third element and cannot be left out, only given as null.
TEST(DecodeParams, StartParamsWithoutHomeDirAndWithNullAreTheSame) {
  const auto absent = decode_params<StartParams>(R"({"path":"C:\\core.exe","arg":"7890"})");
  const auto null = decode_params<StartParams>(R"({"home_dir":null,"path":"C:\\core.exe","arg":"7890"})");
  ASSERT_TRUE(absent.ok() && null.ok());
  EXPECT_FALSE(absent.value().home_dir.has_value());
  EXPECT_FALSE(null.value().home_dir.has_value());
  EXPECT_EQ(absent.value().path, "C:\\core.exe");

  const auto given = decode_params<StartParams>(R"(["p","a","C:\\home"])");
  ASSERT_TRUE(given.ok()) << given.error();
  EXPECT_EQ(given.value().home_dir, "C:\\home");
}

// The dispatcher decodes start parameters over the body's own bytes: what
// decoding a copy gives, and the path keeps the body's block.
TEST(DecodeParams, StartParamsOverTheBodyGiveWhatACopyGives) {
  // The path has to end up at the front of the block even when arg comes first, as in the third
  // text. The later texts fail after or inside a path with decoded line breaks, or in an arg of
  // the wrong type, and check that the reported line still follows the original text.
  const std::string texts[] = {
      R"({"path":"C:\\Users\\J\u00fcrgen\\core.exe","arg":"7890","home_dir":"C:\\home"})",
      R"(["C:\\x\\y","a",null])", R"({"arg":"1","path":"C:\\\n\\x"})", R"({"path":"p"})",
      "{\"path\":\"a\\nb\",\n\"arg\":5}", "{\"path\":\"a\\nb\",\n\"path\":\"c\"}", "[\"a\\nb\",\n\"c\"\n]",
      "{\"path\":\"a\\nb\\q\"}", "{\"path\":\"a\\n\x01\"}", "{\"path\":\"a\\n", "{\"arg\":\"\\n\",\"path\":5}"};
  for (const std::string& text : texts) {
    const auto copied = decode_params<StartParams>(text);
    std::string body = text;
    const char* const body_data = body.data();
    const auto in_place = decode_start_params_in_place(std::move(body));
    ASSERT_EQ(copied.ok(), in_place.ok()) << text;
    if (!copied) {
      EXPECT_EQ(in_place.error(), copied.error()) << text;
      // A failure holds no record, so the comparisons below apply only to texts that both ways
      // accept.
      continue;
    }
    EXPECT_EQ(in_place->path, copied->path) << text;
    EXPECT_EQ(in_place->arg, copied->arg) << text;
    EXPECT_EQ(in_place->home_dir, copied->home_dir) << text;
    // A body too short for a block of its own is copied when it moves.
    if (text.size() > 15) {
      EXPECT_EQ(in_place->path.data(), body_data) << text;
    }
  }
}

// The errors name the record being decoded and the number of its elements, so a generic name would
// fail here. Booleans are not converted from 1 or "true". In "[]x" the wrong length is reported
// before the trailing character is reached. An unfinished word is noticed at the byte that breaks
// it: the brace after "tru" is column 33.
TEST(DecodeParams, FailuresUseTheRecordsOwnNames) {
  const std::pair<std::string, std::string> start_cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"path":"p"})", "missing field `arg` at line 1 column 12"},
      {R"(["p","a"])", "invalid length 2, expected struct StartParams with 3 elements at line 1 column 9"},
      {R"({"path":"p","arg":"a","home_dir":5})", "invalid type: integer `5`, expected a string at line 1 column 34"},
      {"[]x", "invalid length 0, expected struct StartParams with 3 elements at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 4"},
  };
  for (const auto& [body, expected] : start_cases) EXPECT_EQ(decode_params<StartParams>(body).error(), expected) << body;

  const std::pair<std::string, std::string> priority_cases[] = {
      {R"({"process_name":"CorviaTasvelCore.exe"})", "missing field `enable` at line 1 column 39"},
      {R"({"process_name":"x","enable":1})", "invalid type: integer `1`, expected a boolean at line 1 column 30"},
      {R"({"process_name":"x","enable":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 35"},
      {R"(["x"])", "invalid length 1, expected struct PriorityParams with 2 elements at line 1 column 5"},
      {R"({"process_name":"x","enable":tru})", "expected ident at line 1 column 33"},
  };
  for (const auto& [body, expected] : priority_cases)
    EXPECT_EQ(decode_params<PriorityParams>(body).error(), expected) << body;

  const auto ok = decode_params<PriorityParams>(R"(["CorviaTasvelCore.exe",true])");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.value().enable);
}

// All five members are written each time, with null for the one of data and error that does not
// apply. decode_response depends on this, as it refuses a response in which either is missing.
TEST(EncodeResponse, WritesTheMembersInOrderCompactly) {
  EXPECT_EQ(encode_response(ok_response("1", std::monostate{})),
            R"({"version":1,"id":"1","ok":true,"data":null,"error":null})");
  EXPECT_EQ(encode_response(ok_response("", std::string("abc"))),
            R"({"version":1,"id":"","ok":true,"data":"abc","error":null})");
  EXPECT_EQ(encode_response(ok_response("x", std::vector<std::string>{"a", "b\"c"})),
            R"({"version":1,"id":"x","ok":true,"data":["a","b\"c"],"error":null})");
  EXPECT_EQ(encode_response(ok_response("x", std::vector<std::string>{})),
            R"({"version":1,"id":"x","ok":true,"data":[],"error":null})");
  EXPECT_EQ(encode_response(error_response("7", error_code::UNKNOWN_METHOD, "Unknown method: Core.Start")),
            R"({"version":1,"id":"7","ok":false,"data":null,"error":{"code":"UNKNOWN_METHOD","message":"Unknown method: Core.Start"}})");
}

TEST(EncodeResponse, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  const std::string id = "q\"b\\n\n/\xC3\xA9\x01\x1F\x7F\b\f\r\t";
  EXPECT_EQ(encode_response(ok_response(id, std::monostate{})),
            "{\"version\":1,\"id\":\"q\\\"b\\\\n\\n/\xC3\xA9\\u0001\\u001f\x7F\\b\\f\\r\\t\",\"ok\":true,"
            "\"data\":null,\"error\":null}");
}

TEST(EncodeResponse, FallsBackToEncodeErrorForTextThatIsNotUtf8) {
  // One bad element discards the whole list: the fallback has null data and keeps the id. The
  // index in the message counts bytes within the failing string, where "bad " takes up 0 to 3 and
  // the bad byte is at 4.
  HelperResponse response = ok_response("id\"1", std::vector<std::string>{"fine", "bad \xFF byte"});
  EXPECT_EQ(encode_response(response),
            R"({"version":1,"id":"id\"1","ok":false,"data":null,"error":{"code":"ENCODE_ERROR",)"
            R"("message":"string is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 4"}})");
  // Even an id that cannot be encoded yields a fallback that is valid JSON.
  const std::string fallback = encode_response(ok_response("a\xFF", std::monostate{}));
  // rfind with start position 0 can only match at the very beginning, so this tests for a prefix.
  // The byte 0xFF has become EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(fallback.rfind("{\"version\":1,\"id\":\"a\xEF\xBF\xBD\",\"ok\":false,", 0), 0u) << fallback;
}

// Compares two responses member by member, with the encoded text as the message. The ASSERT
// protects the access to error below, but it only leaves this function: the calling test goes on
// with its next case.
void expect_same(const HelperResponse& decoded, const HelperResponse& expected, const std::string& text) {
  EXPECT_EQ(decoded.version, expected.version) << text;
  EXPECT_EQ(decoded.id, expected.id) << text;
  EXPECT_EQ(decoded.ok, expected.ok) << text;
  EXPECT_EQ(decoded.data, expected.data) << text;
  ASSERT_EQ(decoded.error.has_value(), expected.error.has_value()) << text;
  if (expected.error) {
    EXPECT_EQ(decoded.error->code, expected.error->code) << text;
    EXPECT_EQ(decoded.error->message, expected.error->message) << text;
  }
}

TEST(DecodeResponse, ReadsBackEverythingTheEncoderWrites) {
  const std::string awkward = "q\"b\\n\n/\xC3\xA9\x01\x1F\x7F\b\f\r\t\xF0\x9F\x98\x80";
  // Null, an empty string and an empty list are different alternatives of data and must each come
  // back as the one that was written. The last entry shows that the decoder passes on any u32 as
  // version without judging it.
  std::vector<HelperResponse> responses = {
      ok_response("", std::monostate{}),
      ok_response(awkward, std::string(64, 'f')),
      ok_response("logs", std::vector<std::string>{}),
      ok_response("logs", std::vector<std::string>{"", awkward, "[1] started"}),
      ok_response("", std::string()),
      HelperResponse{4294967295u, "v", true, std::monostate{}, std::nullopt},
  };
  for (std::string_view code :
       {error_code::INVALID_REQUEST, error_code::UNSUPPORTED_VERSION, error_code::UNAUTHORIZED,
        error_code::UNKNOWN_METHOD, error_code::INVALID_BODY, error_code::CORE_START_FAILED,
        error_code::CORE_STOP_FAILED, error_code::PROCESS_PRIORITY_FAILED, error_code::ENCODE_ERROR})
    responses.push_back(error_response(awkward, code, "because " + awkward));
  responses.push_back(error_response("", "", ""));

  for (const auto& response : responses) {
    const std::string text = encode_response(response);
    const auto decoded = decode_response(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error();
    expect_same(decoded.value(), response, text);
  }
}

TEST(DecodeResponse, ReadsTheEncodeErrorFallback) {
  // The bad byte is in the data, in the id and in the error message in turn; "\xC3" is the first
  // byte of a pair without its second.
  const HelperResponse unencodable[] = {
      ok_response("id\"1", std::vector<std::string>{"fine", "bad \xFF byte"}),
      ok_response("a\xFF\n", std::monostate{}),
      error_response("x", error_code::CORE_START_FAILED, "\xC3"),
  };
  for (const auto& response : unencodable) {
    const std::string text = encode_response(response);
    const auto decoded = decode_response(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error();
    // The fallback is predicted from its parts: the id with bad bytes replaced, and the message
    // that try_encode_response gives for the same response. In the third case the code
    // CORE_START_FAILED is lost, since ENCODE_ERROR takes its place.
    expect_same(decoded.value(),
                error_response(utf8_lossy(response.id), error_code::ENCODE_ERROR,
                               try_encode_response(response).error()),
                text);
  }
}

// Responses may come with blanks around every token, members in any order, unknown members or as
// arrays, as requests may. The nested error allows the same: one case gives it as an array,
// another has its message before its code and an extra member.
TEST(DecodeResponse, AcceptsWhatTheRequestRulesAccept) {
  const std::pair<std::string, HelperResponse> cases[] = {
      {R"({"version":1,"id":"\u0041\u00e9\ud83d\ude00\/","ok":true,"data":"\ud83d\ude00","error":null})",
       ok_response("A\xC3\xA9\xF0\x9F\x98\x80/", std::string("\xF0\x9F\x98\x80"))},
      {" { \"error\" : null , \"extra\":{\"x\":[1,{}]}, \"data\" : [ \"a\" , \"\\n\" ] ,\"ok\":true,"
       "\"id\":\"i\",\"version\":1 } \n",
       ok_response("i", std::vector<std::string>{"a", "\n"})},
      {R"([1,"i",false,null,["UNAUTHORIZED","Unauthorized helper request"]])",
       error_response("i", error_code::UNAUTHORIZED, "Unauthorized helper request")},
      {R"({"version":1,"id":"i","ok":false,"data":null,"error":{"message":"m","code":"C","more":0}})",
       error_response("i", "C", "m")},
  };
  for (const auto& [text, expected] : cases) {
    const auto decoded = decode_response(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error();
    expect_same(decoded.value(), expected, text);
  }
}

TEST(DecodeResponse, RefusesTextNoHelperWrites) {
  // These 22 bytes open most of the cases and count towards their columns: for "ok":"true" the
  // name and colon add 5 and the string 6, which gives column 33.
  const std::string head = R"({"version":1,"id":"i",)";
  // Most entries break the syntax or the type of a member. The last three are well-formed but
  // contradict themselves, so their messages carry no position: ok true needs a null error, and ok
  // false needs an error and null data. An empty list counts as data there. A data value of the
  // wrong kind is answered with the list of what is allowed, while a wrong element inside the list
  // is reported as an element that should be a string.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {head + R"("ok":true,"data":null,"error":null)", "EOF while parsing an object at line 1 column 56"},
      {head + R"("ok":true,"data":null,"error":null}x)", "trailing characters at line 1 column 58"},
      {head + R"("ok":true,"data":null})", "missing field `error` at line 1 column 44"},
      {head + R"("ok":true,"error":null})", "missing field `data` at line 1 column 45"},
      {head + R"("ok":true,"ok":true,"data":null,"error":null})", "duplicate field `ok` at line 1 column 36"},
      {R"({"version":"1","id":"i","ok":true,"data":null,"error":null})",
       "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"version":1,"id":null,"ok":true,"data":null,"error":null})",
       "invalid type: null, expected a string at line 1 column 22"},
      {head + R"("ok":"true","data":null,"error":null})",
       "invalid type: string \"true\", expected a boolean at line 1 column 33"},
      {head + R"("ok":true,"data":5,"error":null})",
       "invalid type: integer `5`, expected null, a string or a sequence of strings at line 1 column 40"},
      {head + R"("ok":true,"data":{"a":"b"},"error":null})",
       "invalid type: map, expected null, a string or a sequence of strings at line 1 column 39"},
      {head + R"("ok":true,"data":["a",7],"error":null})",
       "invalid type: integer `7`, expected a string at line 1 column 45"},
      {head + R"("ok":true,"data":[["a"]],"error":null})",
       "invalid type: sequence, expected a string at line 1 column 40"},
      {head + R"("ok":true,"data":["a",],"error":null})", "trailing comma at line 1 column 45"},
      {head + R"("ok":true,"data":["a" "b"],"error":null})", "expected `,` or `]` at line 1 column 45"},
      {head + R"("ok":true,"data":["a")", "EOF while parsing a list at line 1 column 43"},
      {head + R"("ok":true,"data":nul,"error":null})", "expected ident at line 1 column 43"},
      {head + R"("ok":false,"data":null,"error":"E"})",
       "invalid type: string \"E\", expected struct HelperError at line 1 column 56"},
      {head + R"("ok":false,"data":null,"error":{"code":"E"}})", "missing field `message` at line 1 column 65"},
      {head + R"("ok":false,"data":null,"error":["E"]})",
       "invalid length 1, expected struct HelperError with 2 elements at line 1 column 58"},
      {head + R"("ok":false,"data":null,"error":{"code":1,"message":"m"}})",
       "invalid type: integer `1`, expected a string at line 1 column 62"},
      {R"([1,"i",true,null])", "invalid length 4, expected struct HelperResponse with 5 elements at line 1 column 17"},
      {R"("ok")", "invalid type: string \"ok\", expected struct HelperResponse at line 1 column 4"},
      {head + R"("ok":true,"data":null,"error":{"code":"E","message":"m"}})", "a response with ok true carries an error"},
      {head + R"("ok":false,"data":null,"error":null})", "a response with ok false carries no error"},
      {head + R"("ok":false,"data":[],"error":{"code":"E","message":"m"}})", "a response with ok false carries data"},
  };
  for (const auto& [text, expected] : cases) {
    const auto decoded = decode_response(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error(), expected) << text;
  }
}

// The code passed in is used only when the outcome is a failure: the first response carries no
// error although CORE_STOP_FAILED was given. On failure the outcome's text becomes the message,
// and the id is kept so that the caller can match the answer to its request.
TEST(ResponseFromOutcome, SuccessHasNullData) {
  const auto ok = response_from_outcome("i", success(), error_code::CORE_STOP_FAILED);
  EXPECT_TRUE(ok.ok);
  EXPECT_FALSE(ok.error.has_value());
  const auto failed = response_from_outcome("i", Failure{"boom"}, error_code::CORE_START_FAILED);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error->code, "CORE_START_FAILED");
  EXPECT_EQ(failed.error->message, "boom");
  EXPECT_EQ(failed.id, "i");
}

}  // namespace
}  // namespace helper

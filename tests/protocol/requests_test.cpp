// The client's request text must read back as the same request in the
// helper's own decoder, escapes included.
#include "protocol/requests.hpp"

#include <gtest/gtest.h>

namespace helper {
namespace {

TEST(RequestText, RoundTripsThroughTheHelpersDecoder) {
  // Covers the empty string, characters that JSON escapes, control bytes from 0x01 to 0x1f, and
  // two- and three-byte UTF-8 sequences.
  const std::string awkward[] = {"", "plain", "quote \" backslash \\ slash /", "line\nfeed\ttab\x01\x1f",
                                 "\xC3\xA4\xE2\x82\xAC"};
  for (const auto& text : awkward) {
    HelperRequest request;
    request.version = 1;
    request.id = text;
    request.method = "helper.ping";
    request.body = encode_start_params({text, text, std::nullopt});
    // The largest 64-bit unsigned value, 2^64 - 1; a detour through a double would round it to
    // 2^64 and fail the timestamp check below.
    request.auth = {18446744073709551615ULL, text};
    auto decoded = decode_request(encode_request(request));
    // ASSERT rather than EXPECT, because value() is read next and a failed decode has none; it
    // also ends the test for the remaining strings.
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded.value().id, text);
    EXPECT_EQ(decoded.value().body, request.body);
    EXPECT_EQ(decoded.value().auth.timestamp, request.auth.timestamp);
    EXPECT_EQ(decoded.value().auth.signature, text);
    auto params = decode_params<StartParams>(decoded.value().body);
    ASSERT_TRUE(params) << params.error();
    EXPECT_EQ(params.value().path, text);
    // The std::nullopt passed above must come back as absent, not as an empty string.
    EXPECT_FALSE(params.value().home_dir);
  }
  auto priority = decode_params<PriorityParams>(encode_priority_params({"core.exe", true}));
  ASSERT_TRUE(priority) << priority.error();
  EXPECT_TRUE(priority.value().enable);
}

TEST(RequestText, RecognisesSuccessOnlyForItsOwnId) {
  const std::string ok = encode_response(ok_response("c-1", std::monostate{}));
  EXPECT_TRUE(is_ok_response(ok, "c-1"));
  EXPECT_FALSE(is_ok_response(ok, "c-2"));
  // The id matches here, so only the error outcome can make the answer false.
  EXPECT_FALSE(is_ok_response(encode_response(error_response("c-1", error_code::UNAUTHORIZED, "x")), "c-1"));
}

}  // namespace
}  // namespace helper

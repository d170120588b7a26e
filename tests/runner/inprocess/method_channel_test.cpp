// The wrapper's method channel with the standard codec, as the runner's
// clipboard channel uses it: the bytes a call puts on the wire, and how each
// kind of reply reaches the caller's result.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flutter/binary_messenger.h"
#include "flutter/encodable_value.h"
#include "flutter/method_channel.h"
#include "flutter/method_result.h"
#include "flutter/standard_method_codec.h"
#include "hex_text.h"

namespace {

using Bytes = std::vector<uint8_t>;
using flutter::EncodableValue;

// Keeps what is sent and answers every message with a fixed reply.
class ReplyingMessenger : public flutter::BinaryMessenger {
 public:
  explicit ReplyingMessenger(Bytes reply) : reply_(std::move(reply)) {}

  // The interface declares this method const, which is why the two records are mutable. The reply
  // runs before Send returns, so a test can check its result straight after InvokeMethod. The
  // reply may be empty when the caller wants no answer, and calling it then would throw.
  void Send(const std::string& channel, const uint8_t* message, size_t message_size,
            flutter::BinaryReply reply) const override {
    channel_ = channel;
    sent_.assign(message, message + message_size);
    if (reply) reply(reply_.data(), reply_.size());
  }
  void SetMessageHandler(const std::string&, flutter::BinaryMessageHandler) override {}

  const std::string& channel() const { return channel_; }
  const Bytes& sent() const { return sent_; }

 private:
  Bytes reply_;
  mutable std::string channel_;
  mutable Bytes sent_;
};

// Writes down which of the result's calls was made, with its values.
class RecordingResult : public flutter::MethodResult<EncodableValue> {
 public:
  // The channel takes ownership of the result object, so the text goes to a string of the test's
  // own, which must outlive this object.
  explicit RecordingResult(std::string& record) : record_(record) {}

 protected:
  void SuccessInternal(const EncodableValue* result) override {
    record_ = "success " + Describe(result);
  }
  void ErrorInternal(const std::string& code, const std::string& message, const EncodableValue* details) override {
    record_ = "error " + code + " '" + message + "' " + Describe(details);
  }
  void NotImplementedInternal() override { record_ = "not implemented"; }

 private:
  // A null pointer and a value that holds null are told apart: the first reads "none", the second
  // "kind 0", its index in the variant. The null_success case therefore also checks that a null on
  // the wire arrives as no pointer at all.
  static std::string Describe(const EncodableValue* value) {
    if (value == nullptr) return "none";
    if (const auto* number = std::get_if<int32_t>(value)) return std::to_string(*number);
    if (const auto* text = std::get_if<std::string>(value)) return "'" + *text + "'";
    return "kind " + std::to_string(value->index());
  }
  std::string& record_;
};

// Takes two digits at a time, so "0107" gives the bytes 1 and 7. Empty text gives no bytes, an odd
// last digit is dropped, and a pair that does not start with a hex digit makes std::stoi throw.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

struct EncodeCase {
  const char* name;
  // No arguments and an explicit null are separate inputs that must give the same bytes, ending in
  // 00.
  std::optional<EncodableValue> arguments;  // nullopt: none passed
  std::string bytes;
};

// Each expectation starts with 07016d, the method name "m" as string tag, length and letter,
// followed by the argument. For int32 -2 that is tag 03 and feffffff, lowest byte first. Padding
// counts from the start of the message: the double's tag is the fourth byte, so four zeros follow
// it, while the int32 list has used five bytes and needs three to reach offset 8.
TEST(MethodChannel, EncodesTheCallInTheStandardFormat) {
  const EncodeCase cases[] = {
      {"no_arguments", std::nullopt, "07016d00"},
      {"null", EncodableValue(), "07016d00"},
      {"true", EncodableValue(true), "07016d01"},
      {"int32", EncodableValue(int32_t{-2}), "07016d03feffffff"},
      {"int64", EncodableValue(int64_t{1} << 40), "07016d040000000000010000"},
      // A double starts on a multiple of eight from the message's start.
      {"double", EncodableValue(1.0), "07016d06" "00000000" "000000000000f03f"},
      // From 254 bytes on, the size is 254 and a 16-bit count.
      {"long_string", EncodableValue(std::string(254, 'a')), "07016d07fefe00" + runner_test::LowerHex(Bytes(254, 'a'))},
      {"list", EncodableValue(flutter::EncodableList{EncodableValue(int32_t{1}), EncodableValue("a")}),
       "07016d0c02" "0301000000" "070161"},
      {"int32_list", EncodableValue(std::vector<int32_t>{7}), "07016d0901" "000000" "07000000"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new messenger for each case keeps the bytes of one call from passing for those of the
    // next.
    ReplyingMessenger messenger({});
    flutter::MethodChannel<EncodableValue> channel(&messenger, "clipboard_ext",
                                                   &flutter::StandardMethodCodec::GetInstance());
    channel.InvokeMethod("m", c.arguments ? std::make_unique<EncodableValue>(*c.arguments) : nullptr);
    EXPECT_EQ(messenger.channel(), "clipboard_ext");
    EXPECT_EQ(runner_test::LowerHex(messenger.sent()), c.bytes);
  }
}

struct ReplyCase {
  const char* name;
  const char* reply;
  // Empty can stand for "never called" because each call that RecordingResult handles writes some
  // text.
  const char* recorded;  // empty: the result is never called
};

class MethodChannelReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(MethodChannelReply, ReachesTheResult) {
  ReplyingMessenger messenger(FromHex(GetParam().reply));
  flutter::MethodChannel<EncodableValue> channel(&messenger, "clipboard_ext",
                                                 &flutter::StandardMethodCodec::GetInstance());
  std::string record;
  // The record is complete when this returns, as the messenger answers from inside Send.
  channel.InvokeMethod("paste", nullptr, std::make_unique<RecordingResult>(record));
  EXPECT_EQ(record, GetParam().recorded);
}

// The first reply byte picks the envelope, 00 for success and 01 for an error. In
// error_with_details, 070145 is the code "E", 07016d the message "m" and 0307000000 the int32 7.
// With 00 in place of the message, the result gets an empty string. The truncated_value reply ends
// after one of the four bytes its int32 needs.
INSTANTIATE_TEST_SUITE_P(
    Cases, MethodChannelReply,
    testing::Values(ReplyCase{"empty_means_no_handler", "", "not implemented"},
                    ReplyCase{"null_success", "0000", "success none"},
                    ReplyCase{"value_success", "000305000000", "success 5"},
                    ReplyCase{"error_without_message", "0107014500" "00", "error E '' none"},
                    ReplyCase{"error_with_details", "010701450701" "6d" "0307000000", "error E 'm' 7"},
                    ReplyCase{"truncated_value", "000305", ""},
                    ReplyCase{"unknown_envelope", "02", ""}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

}  // namespace

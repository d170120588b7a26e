/*
 * Checks the hex decoder, SHA-256, HMAC-SHA-256 and the request authentication built on them.
 * Published vectors pin the MAC, a second HMAC written here from SHA-256 covers key lengths around
 * the block size, and a prepared key is compared with the one-shot function. The fixture at the
 * end signs requests with one key and verifies them against a slot holding the same key, at a
 * fixed time, so a refusal comes from what the test changed.
 */
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "protocol/auth.hpp"
#include "protocol/crypto.hpp"

namespace helper {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t count) { return std::vector<std::uint8_t>(count, byte); }

TEST(HmacSha256, MatchesRfc4231) {
  std::vector<std::uint8_t> key4;
  for (std::uint8_t b = 1; b <= 25; ++b) key4.push_back(b);
  const std::string data3(50, '\xdd'), data4(50, '\xcd');
  const struct {
    std::vector<std::uint8_t> key;
    std::string data;
    std::string mac;
  } vectors[] = {
      {repeated(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 20), data3, "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, data4, "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeated(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeated(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& v : vectors) {
    const auto mac = hmac_sha256(v.key, v.data);
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(to_hex(*mac), v.mac) << v.data;
  }
}

// HMAC built by hand from SHA-256: a 64-byte key is used as it is, a longer
// one is hashed first.
std::string reference_hmac(std::vector<std::uint8_t> key, std::string_view message) {
  if (key.size() > 64) {
    Sha256 hash;
    hash.update(key);
    const auto digest = hash.finish();
    key.assign(digest.begin(), digest.end());
  }
  // Zero bytes fill the block of 64, after a short key as well as after the 32-byte digest of a
  // long one. Done before the hashing, this would cut a long key to 64 bytes instead.
  key.resize(64, 0);
  std::vector<std::uint8_t> inner(key), outer(key);
  for (auto& b : inner) b ^= 0x36;
  for (auto& b : outer) b ^= 0x5c;
  Sha256 first;
  first.update(inner);
  first.update({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
  const auto inner_digest = first.finish();
  Sha256 second;
  second.update(outer);
  second.update(inner_digest);
  return to_hex(second.finish());
}

TEST(HmacSha256, KeyLengthsAroundTheBlockSize) {
  for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 100u}) {
    std::vector<std::uint8_t> key(length);
    // Makes neighbouring key bytes differ, so a lost or swapped byte changes the MAC. The cast
    // keeps the low eight bits: i = 37 gives 260, stored as 4.
    for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(to_hex(*hmac_sha256(key, "1700000000:1:helper.ping:")), reference_hmac(key, "1700000000:1:helper.ping:"))
        << length;
  }
}

// A key prepared once must give, for a message in any pieces, the MAC the
// one-shot function gives for the whole.
TEST(HmacSha256Key, MatchesTheOneShotForAnyKeyAndPieces) {
  const std::string_view message =
      R"(1700000000:1:core.start:{"path":"C:\\Program Files\\Corvia\\Core.exe","arg":"7890"})";
  // The second split cuts after "1700000000:1:", after the method and after the colon, the way a
  // message is made of its parts. The third cuts at 64, a full SHA-256 block, and has empty pieces
  // at the start, middle and end, which must add nothing. The last has no pieces and stands for
  // the empty message.
  const std::vector<std::vector<std::string_view>> splits = {
      {message},
      {message.substr(0, 13), message.substr(13, 10), message.substr(23, 1), message.substr(24)},
      {"", message.substr(0, 64), "", message.substr(64), ""},
      {},
  };
  for (std::size_t length : {0u, 1u, 16u, 63u, 64u, 65u, 131u}) {
    std::vector<std::uint8_t> key(length);
    for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const HmacSha256Key prepared(key);
    for (const auto& pieces : splits) {
      std::string whole;
      for (const auto piece : pieces) whole += piece;
      const auto mac = prepared.mac(pieces);
      ASSERT_TRUE(mac.has_value()) << length;
      EXPECT_EQ(to_hex(*mac), to_hex(*hmac_sha256(key, whole))) << length << " " << pieces.size();
    }
    // The prepared state is not used up by a message.
    EXPECT_EQ(prepared.mac(splits[0]), prepared.mac(splits[1])) << length;
  }
}

TEST(Sha256, KnownDigests) {
  Sha256 empty;
  EXPECT_EQ(to_hex(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.update(bytes_of("a"));
  abc.update(bytes_of("bc"));
  EXPECT_TRUE(abc.valid());
  EXPECT_EQ(to_hex(abc.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// An odd length is reported before a bad character, as the last failure shows with its three
// bytes. That literal is written in two parts because "\xA90" would be read as one escape.
TEST(DecodeHex, DescribesTheFirstProblem) {
  const std::pair<std::string, std::string> failures[] = {
      {"abc", "Odd number of digits"},
      {"zz", "Invalid character 'z' at position 0"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"\xC3\xA9\xC3\xA9", "Invalid character '\xC3\x83' at position 0"},  // the byte C3 as a character
      {"\xC3\xA9" "0", "Odd number of digits"},
  };
  for (const auto& [text, expected] : failures) EXPECT_EQ(decode_hex(text).error(), expected);
  EXPECT_EQ(decode_hex("00fFa9").value(), (std::vector<std::uint8_t>{0x00, 0xff, 0xa9}));
  EXPECT_TRUE(decode_hex("").value().empty());
}

// The id and the signature stay out of the signed text, and an empty body still leaves the colon
// after the method.
TEST(SignedMessage, JoinsTimestampVersionMethodAndBody) {
  HelperRequest request{1, "id-not-signed", "core.start", R"({"path":"C:\\x"})", {1700000000, ""}};
  EXPECT_EQ(signed_message(request), R"(1700000000:1:core.start:{"path":"C:\\x"})");
  request.body.clear();
  request.auth.timestamp = 0;
  EXPECT_EQ(signed_message(request), "0:1:core.start:");
}

// Holds a key, a slot with that key and the log lines collected by verify(). The slot is filled in
// the constructor's body, when all members are initialised, although key is declared further down.
// signed_request() signs with key while verify() reads the slot, so a test that changes key must
// store it again.
class VerifyAuth : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1700000000;

  VerifyAuth() { keys.store(key); }

  HelperRequest signed_request(std::uint64_t timestamp) const {
    HelperRequest request{1, "id", "helper.ping", "{\"a\":1}", {timestamp, ""}};
    request.auth.signature = sign_request(request, key);
    return request;
  }

  // What the service logs besides the refusal itself.
  bool verify(const HelperRequest& request) {
    const auto verified = verify_auth(request, keys, kNow);
    if (verified.log_detail) log.push_back(*verified.log_detail);
    return verified.accepted;
  }

  std::vector<std::uint8_t> key = decode_hex("00112233445566778899aabbccddeeff").value();
  AuthKeySlot keys;
  std::vector<std::string> log;
};

TEST_F(VerifyAuth, AcceptsWithinFiveSecondsEitherWay) {
  // Adding a negative offset to the unsigned kNow wraps modulo 2^64 and still lands right: -5
  // gives 1699999995.
  for (std::int64_t offset = -5; offset <= 5; ++offset) EXPECT_TRUE(verify(signed_request(kNow + offset))) << offset;
  EXPECT_TRUE(log.empty());
}

TEST_F(VerifyAuth, RefusesSixSecondsOffAndLogsBothTimes) {
  EXPECT_FALSE(verify(signed_request(kNow - 6)));
  EXPECT_FALSE(verify(signed_request(kNow + 6)));
  // The largest timestamp must not wrap round into the window, and its log line must show it
  // unsigned, not as -1.
  EXPECT_FALSE(verify(signed_request(~std::uint64_t{0})));
  EXPECT_EQ(log, (std::vector<std::string>{"Request timestamp out of window: 1699999994 vs 1700000000",
                                                       "Request timestamp out of window: 1700000006 vs 1700000000",
                                                       "Request timestamp out of window: 18446744073709551615 vs "
                                                       "1700000000"}));
}

TEST_F(VerifyAuth, AcceptsUpperCaseSignatureAndIgnoresTheId) {
  HelperRequest request = signed_request(kNow);
  for (auto& c : request.auth.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  request.id = "another id";
  EXPECT_TRUE(verify(request));
}

// Each request differs from a valid one by a single edit. The body with an added blank is the same
// JSON but other text, and the text is what was signed. One second more on the timestamp stays
// within the window, so only the signature can refuse it. The signature edits include 31, 33 and
// no bytes, an odd digit count and a character that is not hex.
TEST_F(VerifyAuth, RefusesAnyChangeToTheSignedContent) {
  const HelperRequest good = signed_request(kNow);
  auto changed = [&](auto edit) {
    HelperRequest request = good;
    edit(request);
    return request;
  };
  const HelperRequest tampered[] = {
      changed([](HelperRequest& r) { r.method = "helper.pinG"; }),
      changed([](HelperRequest& r) { r.body = "{\"a\": 1}"; }),
      changed([](HelperRequest& r) { r.body = "{\"a\":2}"; }),
      changed([](HelperRequest& r) { r.auth.timestamp += 1; }),
      changed([](HelperRequest& r) { r.auth.signature[10] = r.auth.signature[10] == '0' ? '1' : '0'; }),
      changed([](HelperRequest& r) { r.auth.signature.resize(62); }),
      changed([](HelperRequest& r) { r.auth.signature += "00"; }),
      changed([](HelperRequest& r) { r.auth.signature += "0"; }),
      changed([](HelperRequest& r) { r.auth.signature.clear(); }),
      changed([](HelperRequest& r) { r.auth.signature[0] = 'g'; }),
  };
  for (const auto& request : tampered) EXPECT_FALSE(verify(request)) << request.method << " " << request.auth.signature;
  EXPECT_TRUE(log.empty()) << "no window line while the timestamp is fine";
}

TEST_F(VerifyAuth, RefusesEverythingWithoutAKey) {
  AuthKeySlot empty;
  EXPECT_FALSE(verify_auth(signed_request(kNow), empty, kNow));
}

// The slot takes keys shorter than the sixteen bytes AuthKey::parse asks for. 64 bytes is the
// longest key HMAC uses unhashed; 100 and 200 take the hashing path.
TEST_F(VerifyAuth, KeysOfAnyLengthWork) {
  for (std::size_t length : {1u, 64u, 100u, 200u}) {
    key.assign(length, 0x5a);
    keys.store(key);
    EXPECT_TRUE(verify(signed_request(kNow))) << length;
  }
}

}  // namespace
}  // namespace helper

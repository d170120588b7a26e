/*
 * Turns JSON text into typed records, and responses back into JSON. Each record has a static
 * member table and a callback that reads the member at a given index; decoding hands both to the
 * reader and then requires finish() to succeed as well. The in-place decoders wrap the same
 * tables, so that one long string ends up owning the input buffer. Encoding appends to a string
 * and stops at text that is not UTF-8, in which case encode_response answers with a fixed error
 * record instead.
 */
#include "protocol/records.hpp"

#include "common/hex.hpp"
#include "common/text.hpp"
#include "protocol/json_reader.hpp"

namespace helper {
namespace {

using json::MemberSpec;
using json::Reader;
using json::RecordSpec;

constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

// The reader gets the 32-bit limit along with a 64-bit temporary, which is what makes the
// narrowing cast lossless. On failure `out` keeps its old value.
bool read_u32(Reader& reader, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!reader.read_unsigned(kU32Max, "u32", value)) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

constexpr MemberSpec kAuthMembers[] = {{"timestamp"}, {"signature"}};
// The index is a position in kAuthMembers, so the table and this dispatch must change together.
// The same holds for the other member callbacks.
bool read_auth_member(Reader& reader, void* record, std::size_t index) {
  auto& auth = *static_cast<HelperAuth*>(record);
  if (index == 0) return reader.read_unsigned(kU64Max, "u64", auth.timestamp);
  return reader.read_string(auth.signature);
}
constexpr RecordSpec kAuthSpec{"struct HelperAuth", "struct HelperAuth with 2 elements", kAuthMembers,
                               std::size(kAuthMembers), read_auth_member};

// `body` may be left out, in an object and at the end of the array form.
constexpr MemberSpec kRequestMembers[] = {
    {"version"}, {"id"}, {"method"}, {"body", true, true}, {"auth"}};
// RequestOverFrame also refers to the body by index 3, so moving a member means changing the
// table, this switch and that alias.
bool read_request_member(Reader& reader, void* record, std::size_t index) {
  auto& request = *static_cast<HelperRequest*>(record);
  switch (index) {
    case 0: return read_u32(reader, request.version);
    case 1: return reader.read_string(request.id);
    case 2: return reader.read_string(request.method);
    case 3: return reader.read_string(request.body);
    default: return reader.read_record(kAuthSpec, &request.auth);
  }
}
constexpr RecordSpec kRequestSpec{"struct HelperRequest", "struct HelperRequest with 5 elements", kRequestMembers,
                                  std::size(kRequestMembers), read_request_member};

// `home_dir` may be absent from an object (none); the array form needs it.
constexpr MemberSpec kStartMembers[] = {{"path"}, {"arg"}, {"home_dir", true, false}};
// StartOverBody counts on the path staying at index 0. The default case is home_dir, where an
// explicit null is a legal value as well as a string.
bool read_start_member(Reader& reader, void* record, std::size_t index) {
  auto& params = *static_cast<StartParams*>(record);
  switch (index) {
    case 0: return reader.read_string(params.path);
    case 1: return reader.read_string(params.arg);
    default: return reader.read_optional_string(params.home_dir);
  }
}
constexpr RecordSpec kStartSpec{"struct StartParams", "struct StartParams with 3 elements", kStartMembers,
                                std::size(kStartMembers), read_start_member};

// A record read over its own buffer: its one member that may be long (a
// request's body, a start's path) is decoded to the buffer's front and then
// takes the buffer, instead of a block of its own.
template <class Record, std::size_t kLongIndex, std::string Record::*kLongMember, const RecordSpec& kSpec>
struct OverOwnBuffer {
  Record record;
  // A view of the decoded long member inside the buffer passed to decode. It stays unset when a
  // request leaves its body out, and the record then keeps its default empty string.
  std::optional<std::string_view> front;

  // Stands in for the record's own callback. Here `self` is the wrapper and not the record, so the
  // other members are forwarded with the address of the inner record, which is the type kSpec's
  // callback casts to.
  static bool read_member(Reader& reader, void* self, std::size_t index) {
    auto& over = *static_cast<OverOwnBuffer*>(self);
    if (index != kLongIndex) return kSpec.read(reader, &over.record, index);
    return reader.read_string_to_front(over.front.emplace());
  }
  // Takes over the descriptions and the member table of kSpec and swaps only the callback, so both
  // ways of decoding accept the same members and describe problems in the same words.
  static constexpr RecordSpec kOverSpec{kSpec.expecting, kSpec.expecting_array, kSpec.members, kSpec.member_count,
                                        read_member};

  // The reader gets writable access to the caller's string, so its text must not be relied on
  // afterwards, even when decoding fails.
  static Result<Record> decode(std::string&& buffer) {
    OverOwnBuffer over;
    Reader reader(std::span<char>(buffer.data(), buffer.size()));
    if (!reader.read_record(kOverSpec, &over) || !reader.finish()) return Failure{reader.error().message()};
    // This waits until finish() has succeeded, because the reader works over this buffer until
    // then. If a 500-byte frame holds a body that decodes to 300 bytes, the string is cut to those
    // 300 and moved into the record. The other text members are strings of their own and do not
    // point into the buffer.
    if (over.front) {
      // The only string written to the front: it starts there.
      buffer.resize(over.front->size());
      over.record.*kLongMember = std::move(buffer);
    }
    // A member of a local object is not moved implicitly on return; without the explicit move the
    // strings, the long one included, would be copied.
    return std::move(over.record);
  }
};
using RequestOverFrame = OverOwnBuffer<HelperRequest, 3, &HelperRequest::body, kRequestSpec>;
using StartOverBody = OverOwnBuffer<StartParams, 0, &StartParams::path, kStartSpec>;

constexpr MemberSpec kPriorityMembers[] = {{"process_name"}, {"enable"}};
bool read_priority_member(Reader& reader, void* record, std::size_t index) {
  auto& params = *static_cast<PriorityParams*>(record);
  if (index == 0) return reader.read_string(params.process_name);
  return reader.read_bool(params.enable);
}
constexpr RecordSpec kPrioritySpec{"struct PriorityParams", "struct PriorityParams with 2 elements",
                                   kPriorityMembers, std::size(kPriorityMembers), read_priority_member};

constexpr MemberSpec kErrorMembers[] = {{"code"}, {"message"}};
bool read_error_member(Reader& reader, void* record, std::size_t index) {
  auto& error = *static_cast<HelperError*>(record);
  if (index == 0) return reader.read_string(error.code);
  return reader.read_string(error.message);
}
constexpr RecordSpec kErrorSpec{"struct HelperError", "struct HelperError with 2 elements", kErrorMembers,
                                std::size(kErrorMembers), read_error_member};

// Chooses the variant's alternative from the first character of the value: 'n' can only begin null
// and a quote begins a string. Whatever else comes goes to the list reader, which is given a
// description naming all three accepted forms.
bool read_data(Reader& reader, ResponseData& data) {
  switch (reader.peek_value()) {
    case 'n': data = std::monostate{}; return reader.read_null();
    // emplace makes the variant hold an empty string first, and the reader then fills it in place.
    // If that fails, decode drops the whole record, so a half-read value never reaches the caller.
    case '"': return reader.read_string(data.emplace<std::string>());
    default:
      return reader.read_string_list("null, a string or a sequence of strings",
                                     data.emplace<std::vector<std::string>>());
  }
}

// Null clears the error; any other value is read into a fresh HelperError, the type that
// read_error_member casts its pointer to.
bool read_optional_error(Reader& reader, std::optional<HelperError>& error) {
  if (reader.peek_value() == 'n') {
    error.reset();
    return reader.read_null();
  }
  return reader.read_record(kErrorSpec, &error.emplace());
}

// Every member is required, `data` and `error` as null at least: the encoder
// always writes all five.
constexpr MemberSpec kResponseMembers[] = {{"version"}, {"id"}, {"ok"}, {"data"}, {"error"}};
// Reads the values one by one without comparing them. Whether `ok`, `data` and `error` agree can
// be judged only on the whole record, which decode_response does.
bool read_response_member(Reader& reader, void* record, std::size_t index) {
  auto& response = *static_cast<HelperResponse*>(record);
  switch (index) {
    case 0: return read_u32(reader, response.version);
    case 1: return reader.read_string(response.id);
    case 2: return reader.read_bool(response.ok);
    case 3: return read_data(reader, response.data);
    default: return read_optional_error(reader, response.error);
  }
}
constexpr RecordSpec kResponseSpec{"struct HelperResponse", "struct HelperResponse with 5 elements",
                                   kResponseMembers, std::size(kResponseMembers), read_response_member};

// The record travels through the reader as a void pointer, so the compiler cannot check that
// `spec` belongs to Record; a wrong pair would make the callback write through the wrong type. The
// text itself is only read.
template <class Record>
Result<Record> decode(std::string_view text, const RecordSpec& spec) {
  Record record{};
  Reader reader(text);
  if (!reader.read_record(spec, &record) || !reader.finish()) return Failure{reader.error().message()};
  return record;
}

// ---- encoding ----


// A JSON string; fails when the text is not UTF-8, which JSON cannot carry.
Result<void> append_string(std::string& out, std::string_view text) {
  // Checked before the opening quote is written, so a refused string adds nothing to `out`.
  if (auto valid = check_utf8(text); !valid) return Failure{"string is not valid UTF-8: " + valid.error()};
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
  return success();
}

// Writes the members in a fixed order and without spaces. is_ok_response compares a reply with
// exactly this beginning, so a change to the order or spacing must be made there too. On failure
// `out` is left holding an unfinished object, which try_encode_response discards.
Result<void> encode(const HelperResponse& response, std::string& out) {
  out += "{\"version\":" + std::to_string(response.version) + ",\"id\":";
  if (auto appended = append_string(out, response.id); !appended) return appended;
  out += response.ok ? ",\"ok\":true,\"data\":" : ",\"ok\":false,\"data\":";
  if (const auto* text = std::get_if<std::string>(&response.data)) {
    if (auto appended = append_string(out, *text); !appended) return appended;
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&response.data)) {
    // An empty list still gives [], which stays distinct from the null written when there is no
    // data.
    out.push_back('[');
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i != 0) out.push_back(',');
      if (auto appended = append_string(out, (*list)[i]); !appended) return appended;
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  out += ",\"error\":";
  if (!response.error) {
    out += "null}";
    return success();
  }
  out += "{\"code\":";
  if (auto appended = append_string(out, response.error->code); !appended) return appended;
  out += ",\"message\":";
  if (auto appended = append_string(out, response.error->message); !appended) return appended;
  // The first brace closes the error object, the second the response.
  out += "}}";
  return success();
}

// Assembles the record by hand, since the regular encoder has just failed on this response. The
// version is written as a literal 1 and has to follow PROTOCOL_VERSION if that changes.
std::string encode_error_fallback(std::string_view id, std::string_view description) {
  std::string out = "{\"version\":1,\"id\":\"";
  // The id is made valid first, so that the fallback itself always encodes.
  append_json_escaped(out, utf8_lossy(id));
  out += "\",\"ok\":false,\"data\":null,\"error\":{\"code\":\"ENCODE_ERROR\",\"message\":\"";
  append_json_escaped(out, description);
  out += "\"}}";
  return out;
}

}  // namespace

// Copies plain stretches with one append each; `plain_from` is the first byte not yet written. For
// a"b, the quote at index 1 first flushes the a, then sets `plain_from` to 2 and adds its escape,
// and the last append writes the b.
void append_json_escaped(std::string& out, std::string_view text) {
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a byte from 0x80 up would be negative and be taken for a control.
    // Unsigned, it passes through unchanged as part of its UTF-8 sequence.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Only controls below 0x20 arrive here, so the first two of the four hex digits are always
        // 00.
        out += "\\u00";
        out.push_back(hex_digit(c >> 4));
        // The whole byte is passed, so this relies on hex_digit looking at the low four bits
        // alone.
        out.push_back(hex_digit(c));
    }
  }
  // Writes what follows the last escape, or the whole text when nothing needed one.
  out.append(text.data() + plain_from, text.size() - plain_from);
}

Result<HelperRequest> decode_request(std::string_view text) { return decode<HelperRequest>(text, kRequestSpec); }

Result<HelperRequest> decode_request_in_place(std::string&& frame) { return RequestOverFrame::decode(std::move(frame)); }

Result<HelperResponse> decode_response(std::string_view text) {
  auto decoded = decode<HelperResponse>(text, kResponseSpec);
  if (!decoded) return decoded;
  // Well-formed JSON that no helper writes: a caller must be able to trust
  // `ok` alone.
  const HelperResponse& response = decoded.value();
  // Two shapes get past these tests: success without an error and with any data, or failure with
  // an error and null data. The order decides the message: a failure that has data but no error is
  // reported as lacking its error.
  if (response.ok && response.error) return Failure{"a response with ok true carries an error"};
  if (!response.ok && !response.error) return Failure{"a response with ok false carries no error"};
  if (!response.ok && !std::holds_alternative<std::monostate>(response.data))
    return Failure{"a response with ok false carries data"};
  return decoded;
}

// The general template is declared without a definition, so a parameter type that has no
// specialisation fails to link.
template <>
Result<StartParams> decode_params<StartParams>(std::string_view body) {
  return decode<StartParams>(body, kStartSpec);
}

Result<StartParams> decode_start_params_in_place(std::string&& body) { return StartOverBody::decode(std::move(body)); }

template <>
Result<PriorityParams> decode_params<PriorityParams>(std::string_view body) {
  return decode<PriorityParams>(body, kPrioritySpec);
}

HelperResponse ok_response(std::string id, ResponseData data) {
  return HelperResponse{PROTOCOL_VERSION, std::move(id), true, std::move(data), std::nullopt};
}

// Sets `ok` to false together with an error and null data, the one form of failure that
// decode_response accepts.
HelperResponse error_response(std::string id, std::string_view code, std::string message) {
  return HelperResponse{PROTOCOL_VERSION, std::move(id), false, std::monostate{},
                        HelperError{std::string(code), std::move(message)}};
}

HelperResponse response_from_outcome(std::string id, Result<void> outcome, std::string_view code) {
  if (outcome) return ok_response(std::move(id), std::monostate{});
  return error_response(std::move(id), code, outcome.error());
}

Result<std::string> try_encode_response(const HelperResponse& response) {
  std::string out;
  // The unfinished text in `out` is dropped. The failure is taken out and wrapped again because
  // the two Result types differ.
  if (auto encoded = encode(response, out); !encoded) return std::move(encoded).failure();
  return out;
}

std::string encode_response(const HelperResponse& response) {
  auto encoded = try_encode_response(response);
  if (encoded) return std::move(encoded).value();
  // The id may be the very string that could not be encoded, so it is passed on as it is and the
  // fallback repairs it.
  return encode_error_fallback(response.id, encoded.error());
}

}  // namespace helper

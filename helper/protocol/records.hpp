#pragma once
// The JSON records that travel in frames: requests, parameter records and
// responses, with the error codes and the exact reader descriptions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace helper {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

struct HelperAuth {
  std::uint64_t timestamp = 0;
  std::string signature;
};

struct HelperRequest {
  std::uint32_t version = 0;
  std::string id;
  std::string method;
  std::string body;  // absent on the wire means empty
  HelperAuth auth;
};

struct StartParams {
  std::string path;
  std::string arg;
  std::optional<std::string> home_dir;
};

struct PriorityParams {
  std::string process_name;
  bool enable = false;
};

namespace error_code {
inline constexpr std::string_view INVALID_REQUEST = "INVALID_REQUEST";
inline constexpr std::string_view UNSUPPORTED_VERSION = "UNSUPPORTED_VERSION";
inline constexpr std::string_view UNAUTHORIZED = "UNAUTHORIZED";
inline constexpr std::string_view UNKNOWN_METHOD = "UNKNOWN_METHOD";
inline constexpr std::string_view INVALID_BODY = "INVALID_BODY";
inline constexpr std::string_view CORE_START_FAILED = "CORE_START_FAILED";
inline constexpr std::string_view CORE_STOP_FAILED = "CORE_STOP_FAILED";
inline constexpr std::string_view PROCESS_PRIORITY_FAILED = "PROCESS_PRIORITY_FAILED";
inline constexpr std::string_view ENCODE_ERROR = "ENCODE_ERROR";
}  // namespace error_code

struct HelperError {
  std::string code;
  std::string message;
};

// The `data` member of a response: null, a string or an array of strings.
using ResponseData = std::variant<std::monostate, std::string, std::vector<std::string>>;

struct HelperResponse {
  std::uint32_t version = PROTOCOL_VERSION;
  std::string id;
  bool ok = false;
  ResponseData data;
  std::optional<HelperError> error;
};

// Decoders: a record, or the reader's description of the first problem with
// " at line L column C" appended.
Result<HelperRequest> decode_request(std::string_view text);
// The same, over the frame's own buffer: the body is decoded in place and
// keeps the buffer, so a large frame costs no second block.
Result<HelperRequest> decode_request_in_place(std::string&& frame);
template <class Params>
Result<Params> decode_params(std::string_view body);
template <>
Result<StartParams> decode_params<StartParams>(std::string_view body);
template <>
Result<PriorityParams> decode_params<PriorityParams>(std::string_view body);
// The same as decode_params<StartParams>, over the body's own buffer: the
// path is decoded in place and keeps the buffer.
Result<StartParams> decode_start_params_in_place(std::string&& body);

// The same rules for what the helper answers. A response whose `ok` does not
// match its `error`, or a failure that carries data, is refused too.
Result<HelperResponse> decode_response(std::string_view text);

HelperResponse ok_response(std::string id, ResponseData data);
HelperResponse error_response(std::string id, std::string_view code, std::string message);
// Success with data null, or the failure's message under `code`.
HelperResponse response_from_outcome(std::string id, Result<void> outcome, std::string_view code);

// Appends `text` as the content of a JSON string (without the quotes), with
// the escapes the helper writes: \" \\ \b \f \n \r \t and \u00xx for other controls.
void append_json_escaped(std::string& out, std::string_view text);

// Compact UTF-8 JSON, or the encoder's description of why it cannot be.
Result<std::string> try_encode_response(const HelperResponse& response);
// Never fails: a response that cannot be encoded yields the ENCODE_ERROR
// fallback text for its id.
std::string encode_response(const HelperResponse& response);

}  // namespace helper

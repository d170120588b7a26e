/*
 * Builds the client's JSON by joining fixed member names with quoted values, and recognises a
 * success reply by its opening bytes without parsing it.
 */
#include "protocol/requests.hpp"

namespace helper {

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  append_json_escaped(out, text);
  out += '"';
  return out;
}

std::string encode_request(const HelperRequest& request) {
  return "{\"version\":" + std::to_string(request.version) + ",\"id\":" + json_quoted(request.id) +
         ",\"method\":" + json_quoted(request.method) + ",\"body\":" + json_quoted(request.body) +
         ",\"auth\":{\"timestamp\":" + std::to_string(request.auth.timestamp) +
         ",\"signature\":" + json_quoted(request.auth.signature) + "}}";
}

// An unset home_dir is written as null and not left out, so the text always has all three members.
std::string encode_start_params(const StartParams& params) {
  return "{\"path\":" + json_quoted(params.path) + ",\"arg\":" + json_quoted(params.arg) +
         ",\"home_dir\":" + (params.home_dir ? json_quoted(*params.home_dir) : std::string("null")) + "}";
}

std::string encode_priority_params(const PriorityParams& params) {
  return "{\"process_name\":" + json_quoted(params.process_name) +
         ",\"enable\":" + (params.enable ? "true" : "false") + "}";
}

bool is_ok_response(std::string_view body, std::string_view id) {
  // For the id 7 this is {"version":1,"id":"7","ok":true, and it must match the encoder's output
  // byte for byte.
  const std::string prefix = "{\"version\":1,\"id\":" + json_quoted(id) + ",\"ok\":true,";
  // substr stops at the end of the body, so a shorter reply just compares unequal.
  return body.substr(0, prefix.size()) == prefix;
}

}  // namespace helper

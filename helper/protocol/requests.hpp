#pragma once
// The client's side of the protocol text: requests and parameter records as
// compact JSON, and the first look at a response.
#include <string>
#include <string_view>

#include "protocol/records.hpp"

namespace helper {

// `text` as a JSON string literal, quotes included.
std::string json_quoted(std::string_view text);

// The request as the helper reads it: version, id, method, body, auth.
std::string encode_request(const HelperRequest& request);

std::string encode_start_params(const StartParams& params);
std::string encode_priority_params(const PriorityParams& params);

// True when `body` is a success response to the request `id`. The helper
// writes members in a fixed order, so the prefix decides.
bool is_ok_response(std::string_view body, std::string_view id);

}  // namespace helper

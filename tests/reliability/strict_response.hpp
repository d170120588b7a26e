#pragma once
// The helper's responses as the reliability suite reads them back: only the
// one compact form the helper writes, so that any deviation (member order,
// white space, escapes it does not use, a second document) counts as a
// wrong answer. The protocol's decoder alone accepts all of those.
#include <optional>
#include <string_view>

#include "protocol/records.hpp"

namespace reliability {

inline std::optional<helper::HelperResponse> strict_response(std::string_view text) {
  auto decoded = helper::decode_response(text);
  if (!decoded || helper::encode_response(*decoded) != text) return std::nullopt;
  return std::move(decoded).value();
}

}  // namespace reliability

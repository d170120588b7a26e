#pragma once
// The helper's responses as the suite reads them back: a strict reader of the
// one compact form the helper writes, so that any deviation (member order,
// whitespace, a second document) counts as a wrong answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reliability {

struct Response {
  enum class Data { Null, String, Array };
  std::uint32_t version = 0;
  std::string id;
  bool ok = false;
  Data data_kind = Data::Null;
  std::string data_string;
  std::vector<std::string> data_array;
  std::string error_code;  // empty when `error` is null
  std::string error_message;
};

// Nothing when `text` is not exactly
// {"version":N,"id":S,"ok":B,"data":null|S|[S,...],"error":null|{"code":S,"message":S}}
std::optional<Response> parse_response(std::string_view text);

}  // namespace reliability

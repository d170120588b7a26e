// Decodes arbitrary frame text as a request. Whatever the outcome, the answer
// that would go back to the client must encode as valid JSON text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "rpc/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (helper::utf8_error(text)) return 0;  // the frame layer never passes such text on
  const auto request = helper::decode_request(text);
  const auto response = request ? helper::ok_response(request.value().id, request.value().body)
                                : helper::error_response("", helper::error_code::INVALID_REQUEST, request.error());
  const std::string encoded = helper::encode_response(response);
  if (encoded.find("ENCODE_ERROR") != std::string::npos) std::abort();
  if (helper::utf8_error(encoded)) std::abort();
  // What we encode must decode back as a document of its own.
  if (request) {
    const auto again = helper::decode_request(
        R"({"version":1,"id":)" + encoded.substr(encoded.find("\"id\":") + 5, encoded.find(",\"ok\"") - encoded.find("\"id\":") - 5) +
        R"(,"method":"m","auth":{"timestamp":0,"signature":""}})");
    if (!again || again.value().id != request.value().id) std::abort();
  }
  return 0;
}

// Decodes arbitrary frame text as a request, from a copy and over its own
// bytes alike. Whatever the outcome, the answer that would go back to the
// client must encode as valid JSON text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "protocol/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!helper::check_utf8(text)) return 0;  // the frame layer never passes such text on
  const auto request = helper::decode_request(text);
  // Decoding over the frame's own bytes, as the helper does, gives the same.
  const auto in_place = helper::decode_request_in_place(std::string(text));
  if (request.ok() != in_place.ok()) std::abort();
  if (!request && request.error() != in_place.error()) std::abort();
  if (request && (request.value().body != in_place.value().body || request.value().id != in_place.value().id ||
                  request.value().auth.signature != in_place.value().auth.signature))
    std::abort();
  const auto response = request ? helper::ok_response(request.value().id, request.value().body)
                                : helper::error_response("", helper::error_code::INVALID_REQUEST, request.error());
  const auto encoded = helper::try_encode_response(response);
  if (!encoded || !helper::check_utf8(encoded.value())) std::abort();
  // The id we send back reads back as the id we received.
  if (request) {
    const std::string& text_out = encoded.value();
    const std::size_t id_from = text_out.find("\"id\":") + 5;
    const std::size_t id_to = text_out.find(",\"ok\":");
    const auto again = helper::decode_request(R"({"version":1,"id":)" + text_out.substr(id_from, id_to - id_from) +
                                              R"(,"method":"m","auth":{"timestamp":0,"signature":""}})");
    if (!again || again.value().id != request.value().id) std::abort();
  }
  return 0;
}

// Decodes arbitrary body text as both parameter records, the start
// parameters from a copy and over the text's own bytes alike.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "protocol/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!helper::check_utf8(text)) return 0;  // bodies are decoded JSON strings, always UTF-8
  const auto start = helper::decode_params<helper::StartParams>(text);
  // Decoding over the body's own bytes, as the dispatcher does, gives the same.
  const auto in_place = helper::decode_start_params_in_place(std::string(text));
  if (start.ok() != in_place.ok()) std::abort();
  if (!start && start.error() != in_place.error()) std::abort();
  if (start && (start.value().path != in_place.value().path || start.value().arg != in_place.value().arg ||
                start.value().home_dir != in_place.value().home_dir))
    std::abort();
  const auto priority = helper::decode_params<helper::PriorityParams>(text);
  if (!start && !helper::check_utf8(start.error())) std::abort();
  if (!priority && !helper::check_utf8(priority.error())) std::abort();
  return 0;
}

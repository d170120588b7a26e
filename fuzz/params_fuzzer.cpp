// Decodes arbitrary body text as both parameter records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "protocol/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!helper::check_utf8(text)) return 0;  // bodies are decoded JSON strings, always UTF-8
  const auto start = helper::decode_params<helper::StartParams>(text);
  const auto priority = helper::decode_params<helper::PriorityParams>(text);
  if (!start && !helper::check_utf8(start.error())) std::abort();
  if (!priority && !helper::check_utf8(priority.error())) std::abort();
  return 0;
}

// Decodes arbitrary body text as both parameter records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "rpc/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (helper::utf8_error(text)) return 0;  // bodies are decoded JSON strings, always UTF-8
  const auto start = helper::decode_params<helper::StartParams>(text);
  const auto priority = helper::decode_params<helper::PriorityParams>(text);
  if (!start && helper::utf8_error(start.error())) std::abort();
  if (!priority && helper::utf8_error(priority.error())) std::abort();
  return 0;
}

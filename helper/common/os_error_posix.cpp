#include <cstring>

#include "common/os_error.hpp"

namespace helper {

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return std::string(std::strerror(error.value())) + " (os error " + std::to_string(error.value()) + ")";
  return error.message();
}

}  // namespace helper

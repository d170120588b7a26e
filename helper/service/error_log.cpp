#include "service/error_log.hpp"

#include "protocol/names.hpp"

namespace helper {

std::string_view error_log_file_name(std::string_view service_name) {
  return names_dev_installation(service_name) ? "corviatasvel_dev_helper_error.log" : "corviatasvel_helper_error.log";
}

std::string error_log_line(std::uint64_t unix_seconds, std::string_view description) {
  std::string line = "[" + std::to_string(unix_seconds) + "] service error: ";
  line += description;
  line += '\n';
  return line;
}

std::uint64_t filetime_to_unix_seconds(std::uint64_t filetime) {
  constexpr std::uint64_t kUnixEpochAsFiletime = 116444736000000000ULL;
  constexpr std::uint64_t kTicksPerSecond = 10000000ULL;
  return filetime < kUnixEpochAsFiletime ? 0 : (filetime - kUnixEpochAsFiletime) / kTicksPerSecond;
}

}  // namespace helper

#include "common/result.hpp"

#include <system_error>

#include "common/os_error.hpp"

namespace helper {
namespace {

// Older callers end the context with the separator ("Failed to open file: ");
// it is the composition's, not part of what was being done.
std::string without_separator(std::string context) {
  while (!context.empty() && (context.back() == ' ' || context.back() == ':')) context.pop_back();
  return context;
}

std::string compose(const std::string& context, unsigned long os_code, const std::string& detail) {
  std::string cause = detail;
  if (cause.empty() && os_code != 0) cause = os_error_text(std::error_code(static_cast<int>(os_code), std::system_category()));
  if (cause.empty()) return context;
  if (context.empty()) return cause;
  return context + ": " + cause;
}

}  // namespace

Failure::Failure(std::string context) : context_(std::move(context)) { message = context_; }

Failure::Failure(std::string context, unsigned long os_code, std::string detail)
    : context_(without_separator(std::move(context))), os_code_(os_code), detail_(std::move(detail)) {
  message = compose(context_, os_code_, detail_);
}

Failure::Failure(std::string context, Failure cause)
    : Failure(std::move(context), cause.os_code_, std::move(cause.message)) {}

}  // namespace helper

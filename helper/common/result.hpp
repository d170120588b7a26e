#pragma once
// A value or the reason there is none. Every operation of the helper, every
// check and every frame read answers with one; a failure becomes a response
// or a log line, and nothing is thrown across operations.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace helper {

// Why something failed: what was being done, the operating system's error
// code where the system gave one (0 otherwise), and the words for the cause
// where there are more than the code's own. The text the client or the log
// reads is composed from them here, once:
//   "what was being done"                              context only
//   "what was being done: <OS error form of the code>" context and code
//   "what was being done: <detail>"                    context and detail
// and without the "what was being done: " where a protocol fixes a bare text.
class Failure {
 public:
  // A failure whose words say everything: "path must be absolute".
  explicit Failure(std::string context);
  // What was being done, and why it failed: an OS code, and words for it
  // where the code alone does not say it.
  Failure(std::string context, unsigned long os_code, std::string detail = {});
  // What was being done when `cause` happened: its code is kept, its text
  // becomes the detail.
  Failure(std::string context, Failure cause);

#ifdef _WIN32
  // The calling thread's last OS error, read before anything else can change
  // it: last_os_error("Failed to open file") reads "Failed to open file: The
  // system cannot find the file specified. (os error 2)".
  static Failure last_os_error(std::string_view context = {});
  // The same for an error code already in hand.
  static Failure os_error(unsigned long code, std::string_view context = {});
#endif

  const std::string& context() const { return context_; }
  // 0 where the failure did not come from the system.
  unsigned long os_code() const { return os_code_; }
  const std::string& detail() const { return detail_; }

  // The composed text. Read it; it follows the parts above.
  std::string message;

 private:
  std::string context_;
  unsigned long os_code_ = 0;
  std::string detail_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The composed text of the failure.
  const std::string& error() const { return std::get<1>(state_).message; }
  const Failure& failure() const& { return std::get<1>(state_); }
  Failure failure() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Failure> state_;
};

// Success carries nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_; }
  explicit operator bool() const { return ok(); }
  // The composed text of the failure; empty for success.
  const std::string& error() const {
    static const std::string none;
    return failure_ ? failure_->message : none;
  }
  const Failure& failure() const& { return *failure_; }
  Failure failure() && { return std::move(*failure_); }

 private:
  std::optional<Failure> failure_;
};

inline Result<void> success() { return {}; }

}  // namespace helper

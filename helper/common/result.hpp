#pragma once
// A value or the reason there is none. Every operation of the helper, every
// check and every frame read answers with one; a failure becomes a response
// or a log line, and nothing is thrown across operations.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace helper {

// Why something failed, in the words the client or the log will read.
struct Failure {
  std::string message;

#ifdef _WIN32
  // `context` followed by the text of the calling thread's last OS error,
  // read before anything else can change it: "Failed to open file: The
  // system cannot find the file specified. (os error 2)".
  static Failure last_os_error(std::string_view context = {});
  // The same for an error code already in hand.
  static Failure os_error(unsigned long code, std::string_view context = {});
#endif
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

  const std::string& error() const { return std::get<1>(state_).message; }
  Failure failure() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Failure> state_;
};

// Success carries nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return failure_; }
  Failure failure() && { return Failure{std::move(failure_)}; }

 private:
  std::string failure_;
  bool failed_ = false;
};

inline Result<void> success() { return {}; }

}  // namespace helper

#pragma once
// The helper's in-memory log: the last 100 messages, oldest first.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace helper {

class ServiceLog {
 public:
  static constexpr std::size_t kCapacity = 100;

  ServiceLog();

  // The log of this process, created on first use.
  static ServiceLog& instance();

  // Adds one entry, dropping the oldest when the log is full. Never fails
  // apart from running out of memory for the message itself.
  void append(std::string message);

  // A copy of every entry, oldest first.
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  // Ring of kCapacity slots reserved once; head_ is the oldest entry.
  std::vector<std::string> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Shorthand for ServiceLog::instance().append(message).
void log_message(std::string message);

}  // namespace helper

#pragma once
// The helper's in-memory log: the last 100 messages, oldest first.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace helper {

// The most an entry may take once escaped as a JSON string, quotes aside.
// A client reads all kCapacity entries back in one response frame, so
// 100 entries at this size leave room under the frame bound.
inline constexpr std::size_t MAX_LOG_ENTRY_JSON_BYTES = 10000;

// `message` itself when it fits MAX_LOG_ENTRY_JSON_BYTES once escaped as the
// helper's responses escape it; otherwise its longest prefix, cut at a UTF-8
// character boundary, that fits together with " [truncated]" appended.
std::string cap_log_entry(std::string message);

class ServiceLog {
 public:
  static constexpr std::size_t kCapacity = 100;

  ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // Adds one entry, capped by cap_log_entry, dropping the oldest when the
  // log is full. Never fails apart from running out of memory for the
  // message itself.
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

}  // namespace helper

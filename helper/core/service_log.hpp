#pragma once
// The helper's in-memory log: the last 100 messages, oldest first.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_identity.hpp"

namespace helper {

// The most an entry may take once escaped as a JSON string, quotes aside.
// A client reads all kCapacity entries back in one response frame, so
// 100 entries at this size leave room under the frame bound.
inline constexpr std::size_t MAX_LOG_ENTRY_JSON_BYTES = 10000;

// `message` itself when it fits MAX_LOG_ENTRY_JSON_BYTES once escaped as the
// helper's responses escape it; otherwise its longest prefix, cut at a UTF-8
// character boundary, that fits together with " [truncated]" appended.
std::string cap_log_entry(std::string message);

// The user whose core an entry speaks of (its output, its end): only that
// user, and those the ownership rule lets act on the core, read it back.
// Null for entries every client may read.
using LogOwner = std::shared_ptr<const ClientPrincipal>;

class ServiceLog {
 public:
  static constexpr std::size_t kCapacity = 100;

  ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // Adds one entry, capped by cap_log_entry, dropping the oldest when the
  // log is full. Never fails apart from running out of memory for the
  // message itself.
  void append(std::string message, LogOwner owner = nullptr);

  // For a message that anyone can cause again and again (a refused client):
  // when the newest entry is this same counted message, its count goes up
  // instead, so that a flood cannot push the earlier entries out, whatever
  // each occurrence's `detail`. The entry reads "<message>" or
  // "<message>: <detail>" the first time, then "<message> (N times)" or
  // "<message> (N times), the last: <detail>".
  void append_counted(std::string_view message, std::string_view detail = {});

  // A copy of every entry, oldest first.
  std::vector<std::string> snapshot() const;
  // The entries without an owner, and those whose owner `may_read` accepts,
  // oldest first. `may_read` runs outside the lock.
  std::vector<std::string> snapshot(const std::function<bool(const ClientPrincipal& owner)>& may_read) const;

 private:
  struct Entry {
    std::string text;
    LogOwner owner;
    // For counted entries: the message they count and how often it came;
    // empty and 0 for every other entry.
    std::string counted;
    std::size_t repeats = 0;
  };
  void push(Entry entry);

  mutable std::mutex mutex_;
  // Ring of kCapacity slots reserved once; head_ is the oldest entry.
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace helper

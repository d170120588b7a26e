#include "core/service_log.hpp"

#include <string_view>

namespace helper {
namespace {

constexpr std::string_view kTruncatedMarker = " [truncated]";

// The bytes one byte takes in a JSON string as the response encoder writes it
// (append_json_escaped in protocol/records). The log test
// measures entries through that encoder, so the two cannot drift apart.
std::size_t json_escaped_size(unsigned char byte) {
  switch (byte) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t':
      return 2;
    default:
      return byte < 0x20 ? 6 : 1;  // \u00xx
  }
}

bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string cap_log_entry(std::string message) {
  // A cut inside a character would leave invalid UTF-8, which fails the
  // encoding of the whole log response; so cut only before a byte that is not
  // a continuation byte. Invalid bytes count as characters of their own.
  const std::size_t budget = MAX_LOG_ENTRY_JSON_BYTES - kTruncatedMarker.size();  // the marker is plain ASCII
  std::size_t escaped = 0;  // of message[0, i)
  std::size_t cut = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    if (!is_utf8_continuation(byte) && escaped <= budget) cut = i;
    escaped += json_escaped_size(byte);
    // Stopping here keeps the work bounded however long the message is.
    if (escaped > MAX_LOG_ENTRY_JSON_BYTES) {
      // A fresh string: shrinking `message` in place would keep its whole
      // allocation alive in the log.
      std::string capped;
      capped.reserve(cut + kTruncatedMarker.size());
      capped.append(message, 0, cut);
      capped.append(kTruncatedMarker);
      return capped;
    }
  }
  return message;
}

ServiceLog::ServiceLog() { ring_.resize(kCapacity); }

void ServiceLog::push(Entry entry) {
  // The caller holds the lock.
  if (size_ == kCapacity) {
    ring_[head_] = std::move(entry);  // overwrite the oldest in place
    head_ = (head_ + 1) % kCapacity;
  } else {
    ring_[(head_ + size_) % kCapacity] = std::move(entry);
    ++size_;
  }
}

void ServiceLog::append(std::string message, LogOwner owner) {
  // std::mutex cannot be left locked by a holder that failed: lock_guard
  // releases it on every path, so later callers always proceed.
  Entry entry{cap_log_entry(std::move(message)), std::move(owner)};
  std::lock_guard lock(mutex_);
  push(std::move(entry));
}

void ServiceLog::append_counted(std::string_view message, std::string_view detail) {
  const auto text = [&](std::size_t repeats) {
    std::string composed(message);
    if (repeats > 1) composed += " (" + std::to_string(repeats) + " times)";
    if (!detail.empty()) {
      composed += repeats > 1 ? ", the last: " : ": ";
      composed += detail;
    }
    return cap_log_entry(std::move(composed));
  };
  std::lock_guard lock(mutex_);
  if (size_ != 0) {
    Entry& newest = ring_[(head_ + size_ - 1) % kCapacity];
    if (newest.repeats != 0 && !newest.owner && newest.counted == message) {
      ++newest.repeats;
      newest.text = text(newest.repeats);
      return;
    }
  }
  push(Entry{text(1), nullptr, std::string(message), 1});
}

std::vector<std::string> ServiceLog::snapshot() const {
  return snapshot([](const ClientPrincipal&) { return true; });
}

std::vector<std::string> ServiceLog::snapshot(
    const std::function<bool(const ClientPrincipal& owner)>& may_read) const {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) entries.push_back(ring_[(head_ + i) % kCapacity]);
  }
  // The rule may ask the system about a session: never under the lock.
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (auto& entry : entries)
    if (!entry.owner || may_read(*entry.owner)) texts.push_back(std::move(entry.text));
  return texts;
}

}  // namespace helper

#include "log/service_log.hpp"

namespace helper {

ServiceLog::ServiceLog() { ring_.resize(kCapacity); }

ServiceLog& ServiceLog::instance() {
  static ServiceLog log;
  return log;
}

void ServiceLog::append(std::string message) {
  // std::mutex cannot be left locked by a holder that failed: lock_guard
  // releases it on every path, so later callers always proceed.
  std::lock_guard lock(mutex_);
  if (size_ == kCapacity) {
    ring_[head_] = std::move(message);  // overwrite the oldest in place
    head_ = (head_ + 1) % kCapacity;
  } else {
    ring_[(head_ + size_) % kCapacity] = std::move(message);
    ++size_;
  }
}

std::vector<std::string> ServiceLog::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> entries;
  entries.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) entries.push_back(ring_[(head_ + i) % kCapacity]);
  return entries;
}

void log_message(std::string message) { ServiceLog::instance().append(std::move(message)); }

}  // namespace helper

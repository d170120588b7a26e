#include "common/blocking_threads.hpp"

#include <system_error>
#include <thread>

namespace helper {

BlockingThreads::BlockingThreads(std::size_t max_threads, std::size_t max_waiting)
    : max_threads_(max_threads == 0 ? 1 : max_threads), max_waiting_(max_waiting) {}

BlockingThreads::~BlockingThreads() {
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [this] { return threads_ == 0; });
}

Result<void> BlockingThreads::run(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  // Jobs in the queue have no thread yet: the running ones left it.
  if (queue_.size() >= max_waiting_ + (max_threads_ - threads_)) return Failure{std::string(BLOCKING_QUEUE_FULL)};
  queue_.push_back(std::move(job));
  if (threads_ >= max_threads_) return success();
  ++threads_;
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error& error) {
    --threads_;
    // A running thread takes the job later; with none, nothing would.
    if (threads_ > 0) return success();
    queue_.pop_back();
    return Failure("starting a blocking thread", 0, error.what());
  }
  return success();
}

std::size_t BlockingThreads::threads() const {
  const std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingThreads::work() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) {
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the count says done
    lock.lock();
  }
  // Notified under the lock: the destructor may free this object as soon
  // as it sees the count reach zero.
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

}  // namespace helper

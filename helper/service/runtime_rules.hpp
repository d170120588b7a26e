#pragma once
// Sizes of the service's runtime.
#include <cstddef>
#include <optional>
#include <string>

namespace helper {

// Environment variable that overrides the number of I/O worker threads.
inline constexpr char WORKER_THREADS_VARIABLE[] = "HELPER_WORKER_THREADS";
// Threads for blocking work (core start, priority changes): each runs one
// operation at a time, and starts wait on each other through the core slot
// anyway, so two let a priority change pass a running start. Every idle
// thread costs its stack, and under Wine about a mebibyte of working set.
inline constexpr std::size_t BLOCKING_POOL_THREADS = 2;

// A positive decimal count (at most 1024) from the variable wins; anything
// else falls back to the logical processor count, at least 1.
std::size_t worker_thread_count(const std::optional<std::string>& variable, unsigned logical_processors);

}  // namespace helper

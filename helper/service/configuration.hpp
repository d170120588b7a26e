#pragma once
// What the service run takes from its environment: the authentication key,
// the pipe name and the size of its runtime. The rules here touch no system;
// configuration_win.cpp reads the environment for them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol/auth_key.hpp"

namespace helper {

// The outcome of reading HELPER_AUTH_KEY: the log entry, the key to store
// (nothing leaves the key unset) and whether the variable is removed.
struct KeyLoadPlan {
  std::string log_entry;
  std::optional<AuthKey> key;
  bool remove_variable = false;
};

// `variable` is nothing when unset or not valid Unicode. A refused key is
// logged as "HELPER_AUTH_KEY " and the parser's reason.
KeyLoadPlan plan_key_load(std::optional<std::string_view> variable);

// Environment variable that overrides the number of I/O threads: the threads
// that run the accept loop and the connections, the service's own thread
// among them, so that 1 adds no thread to it.
inline constexpr wchar_t WORKER_THREADS_VARIABLE[] = L"HELPER_WORKER_THREADS";
// Most threads for blocking work (core start and stop, priority changes) at
// once: starts wait on each other through the core slot anyway, so two let a
// priority change pass a running start. They exist only while there is such
// work: every thread costs its stack, and under Wine about a mebibyte of
// working set.
inline constexpr std::size_t BLOCKING_POOL_THREADS = 2;
// Core stops run on a lane of their own, so that a stop never waits in line
// behind starts; they still wait for the core slot, which a start holds only
// while it creates the process.
inline constexpr std::size_t STOP_LANE_THREADS = 2;
// Operations that may wait for a thread on either lane; beyond that a
// request is refused at once: each waiting one holds a client's connection.
// As many as connections may read their requests at once, so that clients
// up to that bound all wait their turn.
inline constexpr std::size_t BLOCKING_QUEUE_LENGTH = 64;

// A positive decimal count (at most 1024) from the variable wins; anything
// else falls back to the logical processor count, at least 1.
std::size_t worker_thread_count(const std::optional<std::string>& variable, unsigned logical_processors);

#ifdef _WIN32
class ServiceLog;

// Loads HELPER_AUTH_KEY into `key` (nothing when it is unset or refused),
// logs the outcome and removes the variable from this process's environment
// once read. Fails when the variable cannot be removed: the core would
// inherit the secret.
[[nodiscard]] Result<void> load_auth_key(std::optional<AuthKey>& key, ServiceLog& log);

// HELPER_PIPE_NAME or the default pipe name.
std::string configured_pipe_name();

// The number of I/O threads, the service's own thread included:
// HELPER_WORKER_THREADS if it holds a sane count, else one per logical
// processor.
std::size_t configured_worker_threads();
#endif

}  // namespace helper

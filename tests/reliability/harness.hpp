#pragma once
// The helper under test as a real service of the suite's Wine prefix, and
// the suite's ways of talking to it. This program runs as CorviaTasvel.exe
// beside helper.exe (tests/support/run-phase.sh puts it there), so the
// helper admits it in every mode.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/helper_client.hpp"
#include "frames.hpp"
#include "installed_helper.hpp"
#include "protocol/records.hpp"
#include "strict_response.hpp"
#include "wine_support.hpp"

namespace reliability {

// The suite's clients misbehave on purpose: raw connections of the client
// library, whose every wait is bounded, so that a helper that misbehaves back
// shows up as a failed expectation, not as a hung test. They skip the
// library's server-process check: the suite probes the helper itself, and
// the check is the library's own, proven by its tests.
using helper_client::Connection;
using helper_client::Io;
using helper_client::io_name;
using helper_client::Milliseconds;
using test_support::frame;
using test_support::frame_header;
using win32::UniqueFile;
using win32::UniqueHandle;

// Bound on one request's round trip. Generous: under load on a shared
// two-core machine Wine is slow, and a healthy helper never comes near it.
inline constexpr Milliseconds kRoundTrip{60000};

const helper::AuthKey& suite_key();
std::string pipe_name();
// A connection to the helper's pipe, waiting up to `patience` for a free instance.
helper::Result<Connection> open_pipe(Milliseconds patience = kRoundTrip, DWORD* os_error = nullptr);
// Folder of this program, without a trailing separator.
std::wstring own_folder();

// A version 1 request stamped now and signed with the suite's key.
helper::HelperRequest signed_request(std::string id, std::string method, std::string body = {});
// Signs again after the caller changed the request (a shifted timestamp).
void resign(helper::HelperRequest& request);
std::string encoded(const helper::HelperRequest& request);

using Response = helper::HelperResponse;
// A response's parts, empty where it has none.
std::string error_code(const Response& response);
std::string error_message(const Response& response);
std::string data_string(const Response& response);
std::vector<std::string> data_array(const Response& response);

// One connection: bytes out, at most one frame back, then the end.
struct Exchange {
  bool connected = false;
  DWORD connect_error = 0;
  Io write = Io::Failed;
  Io reply = Io::Failed;      // Done: `raw` holds the frame's body
  std::string raw;
  std::optional<Response> response;
  Io after_reply = Io::Failed;  // Closed: nothing followed the response
  DWORD elapsed_ms = 0;

  bool answered_once() const { return reply == Io::Done && response && after_reply == Io::Closed; }
  std::string describe() const;
};

Exchange exchange_bytes(std::string_view bytes, Milliseconds timeout = kRoundTrip);
Exchange call(const helper::HelperRequest& request, Milliseconds timeout = kRoundTrip);
Exchange call(const std::string& method, const std::string& body = {}, const std::string& id = "t");
// As a well-behaved client does under load: stamps and signs the request
// once it is connected, not before it waits for a free pipe instance.
Exchange call_signed_on_connect(const std::string& id, const std::string& method, const std::string& body = {},
                                Milliseconds timeout = kRoundTrip);

// A connection opened and admitted ahead of a moment the test waits for:
// when the moment comes, only the request itself is left to send, stamped
// and signed then. The helper cuts a connection that has sent no request
// for 10 s; one older than kReadyFor is replaced by a new one at the send,
// so that a slow wait costs time, never the helper's cut.
class ReadyCall {
 public:
  static constexpr ULONGLONG kReadyForMs = 5000;

  ReadyCall();
  Exchange send(const std::string& id, const std::string& method, const std::string& body = {},
                Milliseconds timeout = kRoundTrip);

 private:
  std::optional<Connection> connection_;
  DWORD connect_error_ = 0;
  ULONGLONG opened_ = 0;
};

// The failure message of a call, empty for success, or a description of a
// broken exchange in angle brackets.
std::string outcome(const Exchange& exchange);

// The shared log cursor on the suite's helper.
class LogCursor : public test_support::LogCursor {
 public:
  LogCursor();
  // The mark a core.start request already made: its arrival entry.
  static LogCursor after_start(const std::string& id);

 private:
  explicit LogCursor(test_support::LogCursor cursor) : test_support::LogCursor(std::move(cursor)) {}
};
std::vector<std::string> helper_logs();
std::size_t count_prefixed(const std::vector<std::string>& entries, std::string_view prefix);
// The clients refused at admission that `entries` record: repeats of that
// entry are counted into one ("... (N times)").
std::size_t count_refusals(const std::vector<std::string>& entries);

// Handles from the system's handle table where the process count is 0;
// nothing when neither counts (a check never passes on a count of 0).
struct ProcessMetrics {
  DWORD handles = 0;
  std::uint64_t working_set = 0;
  std::uint64_t private_bytes = 0;
};
std::optional<ProcessMetrics> metrics_of(DWORD process_id);

using wine_test::processes_named;
using wine_test::thread_count;

// The helper service, installed from helper.exe beside this program.
class HelperService {
 public:
  static HelperService& instance();

  void install(const std::wstring& binary);
  void remove() { helper_.remove(); }
  const std::wstring& binary() const { return helper_.binary(); }
  const std::string& name() const { return helper_.name(); }
  // Starts the service unless its process runs; the helper's process id,
  // once its pipe is there. 0 when it cannot be started.
  DWORD ensure_running();
  // The stop control, as the service control manager sends it.
  bool send_stop_control() { return helper_.send_stop_control(); }
  const helper_client::Client& client() const { return helper_.client(); }

 private:
  test_support::InstalledHelper helper_;
};

// Waits until `process` has ended; its exit code, or nothing on timeout.
std::optional<DWORD> wait_for_exit(HANDLE process, DWORD timeout_ms);

// The test core as the helper accepts it, and a folder it reads its script from.
std::string core_path();
std::string foreign_core_path();

// Appends one figure line to the suite's output, to be read in the CTest log.
void report_figure(const std::string& line);

}  // namespace reliability

/*
 * Gives the reliability tests their ways of talking to the helper service: it signs requests,
 * carries them over a pipe connection and records what came back in an Exchange. The call
 * functions and ReadyCall::send all end in exchange_on, so every exchange follows the same order
 * of write, one reply, then the end of the stream. Failures come back as values such as an unset
 * optional, 0 or an empty container, and it is left to the test to judge them. Process metrics,
 * log counting and figure output complete the set.
 */
#include "harness.hpp"

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>

#include "common/text.hpp"
#include "protocol/requests.hpp"
#include "protocol/auth.hpp"
#include "service_setup.hpp"

namespace reliability {

const helper::AuthKey& suite_key() {
  // Parsed once, on first use; initialisation of a local static is thread-safe, so client threads
  // may sign at the same time.
  static const helper::AuthKey key = helper::AuthKey::parse(RELIABILITY_KEY).value();
  return key;
}

std::string pipe_name() { return helper_client::default_pipe_name(); }

helper::Result<Connection> open_pipe(Milliseconds patience, DWORD* os_error) {
  return Connection::open(pipe_name(), patience, os_error);
}

std::wstring own_folder() {
  std::wstring path(32768, L'\0');
  // The returned length leaves out the terminator, so the resize trims the buffer to the path
  // itself. For C:\t\a.exe the function then returns C:\t.
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L'\\'));
}

helper::HelperRequest signed_request(std::string id, std::string method, std::string body) {
  return helper::signed_request(std::move(id), method, std::move(body), suite_key().bytes());
}

void resign(helper::HelperRequest& request) {
  // Must follow the last change to the request, since the signature is computed from its current
  // contents.
  request.auth.signature = helper::sign_request(request, suite_key().bytes());
}

std::string encoded(const helper::HelperRequest& request) { return helper::encode_request(request); }

std::string error_code(const Response& response) { return response.error ? response.error->code : std::string(); }
std::string error_message(const Response& response) {
  return response.error ? response.error->message : std::string();
}
// Data of another kind reads as an empty string too; a test that must tell the two apart checks
// the variant's index as well.
std::string data_string(const Response& response) {
  const auto* text = std::get_if<std::string>(&response.data);
  return text != nullptr ? *text : std::string();
}
std::vector<std::string> data_array(const Response& response) {
  const auto* lines = std::get_if<std::vector<std::string>>(&response.data);
  return lines != nullptr ? *lines : std::vector<std::string>();
}

std::string Exchange::describe() const {
  if (!connected) return "<no connection: error " + std::to_string(connect_error) + ">";
  std::string text = "<write " + std::string(io_name(write)) + ", reply " + io_name(reply);
  // The state after the reply is set only once a frame has arrived, so it is left out in other
  // cases.
  if (reply == Io::Done) text += ", after it " + std::string(io_name(after_reply));
  if (reply == Io::Done && !response) text += ", unreadable: " + raw.substr(0, 200);
  return text + ">";
}

namespace {

// Bytes out on an open connection, at most one frame back, then the end.
void exchange_on(Connection& connection, const std::string& bytes, Milliseconds timeout, Exchange& exchange) {
  // The timeout is handed afresh to the write, the read and the wait for the end, so one exchange
  // can last longer than a single timeout.
  exchange.connected = true;
  exchange.write = connection.write(bytes, timeout);
  // A refused write still lets the helper's answer, if any, be read.
  auto reply = connection.read_frame(timeout);
  exchange.reply = reply.io;
  if (reply.io == Io::Done) {
    exchange.raw = std::move(reply.body);
    // The raw body is kept beside the parsed response so that describe() can quote one that did
    // not parse.
    exchange.response = strict_response(exchange.raw);
    // Tells a closed connection from further bytes or silence; answered_once() accepts only
    // Closed.
    exchange.after_reply = connection.read_end(timeout);
  }
}

// Takes a function rather than finished bytes, so that a request can be stamped and signed after
// the wait for a pipe instance. The elapsed time includes that wait, and stays 0 when no
// connection was made.
Exchange exchange_after_connecting(const std::function<std::string()>& bytes, Milliseconds timeout) {
  Exchange exchange;
  const ULONGLONG started = GetTickCount64();
  auto connection = open_pipe(timeout, &exchange.connect_error);
  if (!connection) return exchange;
  exchange_on(*connection, bytes(), timeout, exchange);
  exchange.elapsed_ms = static_cast<DWORD>(GetTickCount64() - started);
  return exchange;
}

}  // namespace

Exchange exchange_bytes(std::string_view bytes, Milliseconds timeout) {
  // Capturing the view is enough, as the lambda runs before this call returns.
  return exchange_after_connecting([bytes] { return std::string(bytes); }, timeout);
}

Exchange call_signed_on_connect(const std::string& id, const std::string& method, const std::string& body,
                                Milliseconds timeout) {
  return exchange_after_connecting([&] { return frame(encoded(signed_request(id, method, body))); }, timeout);
}

Exchange call(const helper::HelperRequest& request, Milliseconds timeout) {
  // The request was stamped by the caller, so time spent waiting for the pipe adds to its age.
  // That suits tests that alter or reuse a request.
  return exchange_bytes(frame(encoded(request)), timeout);
}

Exchange call(const std::string& method, const std::string& body, const std::string& id) {
  return call_signed_on_connect(id, method, body);
}

// The age counts from before the open, so a slow wait for the pipe uses up part of kReadyForMs.
ReadyCall::ReadyCall() : opened_(GetTickCount64()) {
  if (auto connection = open_pipe(kRoundTrip, &connect_error_)) connection_.emplace(std::move(*connection));
}

Exchange ReadyCall::send(const std::string& id, const std::string& method, const std::string& body,
                         Milliseconds timeout) {
  // At 4999 ms the connection is still used, at 5000 ms it is replaced. The time spent reopening
  // is not part of elapsed_ms, which starts below.
  if (GetTickCount64() - opened_ >= kReadyForMs) *this = ReadyCall();
  Exchange exchange;
  exchange.connect_error = connect_error_;
  if (!connection_) return exchange;
  const ULONGLONG started = GetTickCount64();
  exchange_on(*connection_, frame(encoded(signed_request(id, method, body))), timeout, exchange);
  exchange.elapsed_ms = static_cast<DWORD>(GetTickCount64() - started);
  // One connection serves one request. A further send within kReadyForMs of the opening finds no
  // connection and returns with connected false.
  connection_.reset();
  return exchange;
}

std::string outcome(const Exchange& exchange) {
  if (!exchange.answered_once()) return exchange.describe();
  return exchange.response->ok ? std::string() : error_message(*exchange.response);
}

LogCursor::LogCursor() : test_support::LogCursor(HelperService::instance().client()) {}

LogCursor LogCursor::after_start(const std::string& id) {
  return LogCursor(test_support::LogCursor::after_start(HelperService::instance().client(), id));
}

std::vector<std::string> helper_logs() {
  const Exchange logs = call("helper.logs");
  // A failed call looks like an empty log, so callers search for an entry they know must be there.
  if (!logs.answered_once() || !logs.response->ok) return {};
  return data_array(*logs.response);
}

// An entry shorter than the prefix does not match, because substr stops at its end; an empty
// prefix matches every entry.
std::size_t count_prefixed(const std::vector<std::string>& entries, std::string_view prefix) {
  std::size_t count = 0;
  for (const auto& entry : entries)
    if (std::string_view(entry).substr(0, prefix.size()) == prefix) ++count;
  return count;
}

std::size_t count_refusals(const std::vector<std::string>& entries) {
  constexpr std::string_view kRefused = "Rejected unauthorized pipe client process";
  std::size_t count = 0;
  for (const auto& entry : entries) {
    // "<refused>: pid …" once, "<refused> (N times), the last: pid …" after repeats.
    if (!entry.starts_with(kRefused)) continue;
    const std::string_view rest = std::string_view(entry).substr(kRefused.size());
    if (rest.starts_with(": ")) {
      ++count;
    } else if (rest.starts_with(" (") && rest.find(" times), the last: ") != std::string_view::npos) {
      // Skips the space and the bracket; stoul then stops at the first non-digit, so " (3 times),
      // the last: " adds 3.
      count += std::stoul(std::string(rest.substr(2)));
    }
  }
  return count;
}

std::optional<ProcessMetrics> metrics_of(DWORD process_id) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
  if (!process) return std::nullopt;
  ProcessMetrics metrics;
  PROCESS_MEMORY_COUNTERS_EX memory{};
  // The structure's size tells the API that the extended form, with PrivateUsage, is wanted; the
  // cast is needed because the parameter has the basic type.
  memory.cb = sizeof memory;
  if (!GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory))
    return std::nullopt;
  // Wine answers GetProcessHandleCount for another process with 0.
  if (!GetProcessHandleCount(process.get(), &metrics.handles) || metrics.handles == 0) {
    const auto counted = wine_test::handle_count(process_id);
    if (!counted) return std::nullopt;
    metrics.handles = *counted;
  }
  metrics.working_set = memory.WorkingSetSize;
  metrics.private_bytes = memory.PrivateUsage;
  return metrics;
}

HelperService& HelperService::instance() {
  static HelperService service;
  return service;
}

void HelperService::install(const std::wstring& binary) {
  // Under load every pipe instance may be busy for a while.
  auto installed = helper_.install(binary, RELIABILITY_KEY, kRoundTrip);
  // Only reported, not thrown, so the caller goes on after a failed install.
  if (!installed) report_figure("cannot install the helper service: " + installed.error());
}

DWORD HelperService::ensure_running() {
  auto pid = helper_.ensure_running();
  if (!pid) report_figure("the helper service does not run: " + pid.error());
  return pid ? pid.value() : 0;
}

std::optional<DWORD> wait_for_exit(HANDLE process, DWORD timeout_ms) {
  // A wait that fails returns nothing, just as a timeout does.
  if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

std::string core_path() { return wine_test::testcore_path(); }
std::string foreign_core_path() { return wine_test::windows_path(RELIABILITY_FOREIGN_CORE_EXE); }

void report_figure(const std::string& line) {
  static std::mutex mutex;
  // Keeps lines from different threads whole; the flush gets each one out even if the test later
  // hangs or crashes.
  std::lock_guard lock(mutex);
  std::printf("[ figures  ] %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace reliability

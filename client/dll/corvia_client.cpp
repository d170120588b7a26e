// The C interface over the client library. Every entry point catches
// everything: no C++ exception may reach a caller that is not C++.
#include "corvia_client.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "client/helper_client.hpp"
#include "common/text.hpp"

// Holds the Client by value, so deleting this one object also destroys the client and the key in
// it.
struct CorviaClient {
  helper_client::Client client;
};

namespace {

// One text per thread, so a failure on one thread cannot replace the text another is about to
// read.
thread_local std::string last_error;

int32_t failed(int32_t status, std::string why) {
  last_error = std::move(why);
  return status;
}

// Also used for CORVIA_CLIENT_HELPER_ERROR, where the explanation is in the response and the error
// text stays empty.
int32_t succeeded(int32_t status) {
  last_error.clear();
  return status;
}

// Runs `body`, turning whatever it throws into a status.
template <class Body>
int32_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Building the text may itself run out of memory. An exception leaving this noexcept function
    // would end the process, so the inner catch falls back to the bare status.
    try {
      return failed(CORVIA_CLIENT_OUT_OF_MEMORY, "out of memory");
    } catch (...) {
      return CORVIA_CLIENT_OUT_OF_MEMORY;
    }
  } catch (const std::exception& error) {
    try {
      return failed(CORVIA_CLIENT_FAILED, std::string("internal error: ") + error.what());
    } catch (...) {
      return CORVIA_CLIENT_FAILED;
    }
  } catch (...) {
    return CORVIA_CLIENT_FAILED;
  }
}

bool valid_utf8(const char* text) { return static_cast<bool>(helper::check_utf8(text)); }

// Zero keeps the default, so a caller cannot ask for no wait at all: 0 gives the fallback, 250
// gives 250 ms.
helper_client::Milliseconds or_default(uint32_t ms, helper_client::Milliseconds fallback) {
  return ms == 0 ? fallback : helper_client::Milliseconds(ms);
}

// Writes `client` only once opening has succeeded. The caller has already set it to null, which is
// what remains after a failure or a throwing allocation.
int32_t open_client(helper_client::ClientOptions options, CorviaClient** client) {
  auto opened = helper_client::Client::with_machine_key(std::move(options));
  if (!opened) return failed(CORVIA_CLIENT_FAILED, opened.error());
  *client = new CorviaClient{std::move(opened).value()};
  return succeeded(CORVIA_CLIENT_OK);
}

}  // namespace

extern "C" {

uint32_t corvia_client_version(void) { return CORVIA_CLIENT_VERSION; }

int32_t corvia_client_open(CorviaClient** client) {
  // Needs no guard of its own, as the function it forwards to has one.
  return corvia_client_open_named(nullptr, nullptr, 0, 0, client);
}

int32_t corvia_client_open_named(const char* pipe_name, const char* service_name, uint32_t connect_patience_ms,
                                 uint32_t call_deadline_ms, CorviaClient** client) {
  return guarded([&]() -> int32_t {
    if (client == nullptr) return failed(CORVIA_CLIENT_INVALID_ARGUMENT, "no place for the client");
    *client = nullptr;
    if ((pipe_name != nullptr && !valid_utf8(pipe_name)) || (service_name != nullptr && !valid_utf8(service_name)))
      return failed(CORVIA_CLIENT_INVALID_ARGUMENT, "a name that is not UTF-8");
    helper_client::ClientOptions options;
    if (pipe_name != nullptr) options.pipe_name = pipe_name;
    if (service_name != nullptr) options.service_name = service_name;
    options.connect_patience = or_default(connect_patience_ms, options.connect_patience);
    options.call_deadline = or_default(call_deadline_ms, options.call_deadline);
    options.id_prefix = "corvia_client";
    return open_client(std::move(options), client);
  });
}

int32_t corvia_client_call(const CorviaClient* client, const char* method, const uint8_t* body, size_t body_len,
                           uint8_t** response, size_t* response_len) {
  return guarded([&]() -> int32_t {
    // The output pointers are checked and cleared before anything else can fail, so later returns
    // leave null and 0 behind.
    if (response == nullptr || response_len == nullptr)
      return failed(CORVIA_CLIENT_INVALID_ARGUMENT, "no place for the response");
    *response = nullptr;
    *response_len = 0;
    if (client == nullptr) return failed(CORVIA_CLIENT_INVALID_ARGUMENT, "no client");
    if (method == nullptr || !valid_utf8(method)) return failed(CORVIA_CLIENT_INVALID_ARGUMENT, "no method, or one that is not UTF-8");
    if (body == nullptr && body_len != 0) return failed(CORVIA_CLIENT_INVALID_ARGUMENT, "no body but a length");
    // A null body gets this far only with length 0, which makes an empty string.
    std::string body_text(reinterpret_cast<const char*>(body), body_len);
    auto text = client->client.call_text(method, std::move(body_text));
    if (!text) return failed(CORVIA_CLIENT_FAILED, text.error());
    // Decoded only to check that it is readable and to choose the status; the caller receives the
    // original text.
    auto decoded = helper::decode_response(*text);
    if (!decoded) return failed(CORVIA_CLIENT_FAILED, "the helper's response cannot be read: " + decoded.error());
    // Allocated after the last check that can return early, so no failure path has to release it.
    // A response of 17 bytes takes 18, and the reported length stays 17.
    auto* copy = new uint8_t[text->size() + 1];
    std::memcpy(copy, text->data(), text->size());
    copy[text->size()] = 0;
    *response = copy;
    *response_len = text->size();
    return succeeded(decoded->ok ? CORVIA_CLIENT_OK : CORVIA_CLIENT_HELPER_ERROR);
  });
}

// Matches the new[] in corvia_client_call; a caller's own free() would not.
void corvia_client_free(uint8_t* response) { delete[] response; }

// Points into the thread's stored text, which the next open or call on that thread changes, so a
// caller that needs it longer must copy it.
const char* corvia_client_last_error(void) { return last_error.c_str(); }

void corvia_client_close(CorviaClient* client) { delete client; }

}  // extern "C"

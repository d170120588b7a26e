/*
 * corvia_client: the helper's client as a DLL with a C interface, for the
 * desktop application (Dart FFI) and any other caller that is not C++.
 *
 * Every call is made the way the helper serves them: a connection of its
 * own, a request signed with the machine's key, one response. The client
 * keeps every guarantee of the C++ client library:
 *   - a request goes only to a pipe served by the running helper service's
 *     own process (the server-process check cannot be turned off here);
 *   - the key is read from HELPER_AUTH_KEY or the machine's key file, never
 *     passed in, never written to a log, an error text or a response;
 *   - every wait is bounded: a missing helper, one that does not answer or a
 *     stranger holding the pipe's name ends the call with a status, never a
 *     hang.
 *
 * Conventions:
 *   - Calling convention: the C convention of the platform (__cdecl; on x64
 *     Windows has one convention for all functions).
 *   - Text is UTF-8. Names and methods are NUL-terminated; bodies and
 *     responses are byte buffers with a length.
 *   - Functions return a status (CORVIA_CLIENT_OK and the others below).
 *     After a status other than CORVIA_CLIENT_OK or CORVIA_CLIENT_HELPER_ERROR,
 *     corvia_client_last_error() says why.
 *   - No C++ exception leaves the DLL.
 *   - Threads: a client may be used by several threads at once; each call
 *     has its own connection. The last-error text belongs to the thread.
 */
#ifndef CORVIA_CLIENT_H
#define CORVIA_CLIENT_H

/* This interface's own version, independent of the product's. */
#define CORVIA_CLIENT_VERSION_MAJOR 1
#define CORVIA_CLIENT_VERSION_MINOR 0
#define CORVIA_CLIENT_VERSION_PATCH 0
/* MAJOR << 16 | MINOR << 8 | PATCH, as corvia_client_version() returns it. */
#define CORVIA_CLIENT_VERSION 0x010000

#ifndef RC_INVOKED

#include <stddef.h>
#include <stdint.h>

#if defined(CORVIA_CLIENT_BUILDING)
#define CORVIA_CLIENT_API __declspec(dllexport)
#else
#define CORVIA_CLIENT_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses (int32_t). */
enum {
  /* The helper answered with success; the response holds its JSON text. */
  CORVIA_CLIENT_OK = 0,
  /* The helper answered with its error response (ok false, with code and
     message); the response holds its JSON text. */
  CORVIA_CLIENT_HELPER_ERROR = 1,
  /* No answer: no key, no helper, a refused server, a time-out, a broken or
     unreadable response. corvia_client_last_error() says which. */
  CORVIA_CLIENT_FAILED = 2,
  /* A null pointer where one is required, or a name or method that is not UTF-8. */
  CORVIA_CLIENT_INVALID_ARGUMENT = 3,
  /* Memory ran out. */
  CORVIA_CLIENT_OUT_OF_MEMORY = 4
};

/* A client: the key and where the helper is. Opaque; made by
   corvia_client_open or corvia_client_open_named, ended by corvia_client_close. */
typedef struct CorviaClient CorviaClient;

/* CORVIA_CLIENT_VERSION of the DLL that is loaded. */
CORVIA_CLIENT_API uint32_t corvia_client_version(void);

/* A client of the installed helper: the key from HELPER_AUTH_KEY if set,
   else from the machine's key file (%ProgramData%\CorviaTasvel\helper.key);
   the pipe from HELPER_PIPE_NAME, else \\.\pipe\CorviaTasvel.Helper; the
   service from HELPER_SERVICE_NAME, else CorviaTasvelHelperService.
   On CORVIA_CLIENT_OK *client is the new client; otherwise it is set to null. */
CORVIA_CLIENT_API int32_t corvia_client_open(CorviaClient** client);

/* The same with the pipe and the service named (either may be null for its
   default) and the waits chosen: connect_patience_ms for a free instance of
   the pipe, call_deadline_ms from the request written to the whole response
   (0 for either: 5000 and 60000). The server-process check stays on. */
CORVIA_CLIENT_API int32_t corvia_client_open_named(const char* pipe_name, const char* service_name,
                                                   uint32_t connect_patience_ms, uint32_t call_deadline_ms,
                                                   CorviaClient** client);

/* Sends one signed request: `method` (for example "helper.ping"), and the
   body, body_len bytes of UTF-8 (the parameter record's JSON text, or empty;
   body may be null when body_len is 0). On CORVIA_CLIENT_OK and
   CORVIA_CLIENT_HELPER_ERROR, *response is the helper's response, *response_len
   bytes of JSON followed by a NUL that the length does not count; the caller
   owns it and releases it with corvia_client_free. Otherwise *response is
   null and *response_len 0. */
CORVIA_CLIENT_API int32_t corvia_client_call(const CorviaClient* client, const char* method, const uint8_t* body,
                                             size_t body_len, uint8_t** response, size_t* response_len);

/* Releases a response; null is allowed and does nothing. */
CORVIA_CLIENT_API void corvia_client_free(uint8_t* response);

/* Why the calling thread's last call of this DLL failed, as NUL-terminated
   UTF-8; empty after a success. Never null, never the key. Owned by the DLL:
   valid until the thread's next call of this DLL. */
CORVIA_CLIENT_API const char* corvia_client_last_error(void);

/* Ends a client and wipes its key; null is allowed and does nothing. No call
   on it may be running or follow. */
CORVIA_CLIENT_API void corvia_client_close(CorviaClient* client);

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */
#endif /* CORVIA_CLIENT_H */

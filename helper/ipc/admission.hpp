#pragma once
// Client admission: only the desktop runner, CorviaTasvel.exe, from the
// helper's own folder may talk to the helper (outside development mode).
#include <optional>
#include <string>
#include <string_view>

namespace helper {

inline constexpr std::string_view ADMITTED_IMAGE_NAME = "CorviaTasvel.exe";
// The log entry for a refused client; its detail follows (refusal_detail).
inline constexpr std::string_view REJECTED_CLIENT = "Rejected unauthorized pipe client process";

// The rule applied to two UTF-8 paths: the client image and the helper's own
// executable must share their folder and the client's file name must be
// ADMITTED_IMAGE_NAME, both compared without regard to ASCII case (non-ASCII
// letters are never folded). A path without a folder part is refused.
bool admits_client_image(std::string_view client_image_path, std::string_view own_executable_path);

// Which process was refused and why, for the log: "pid 4242, image
// C:\x\Other.exe: <reason>". The pid reads "unknown" and the image is left
// out where they could not be read. Nothing the client sent goes into it: a
// refused client is never read from.
std::string refusal_detail(std::optional<unsigned long> pid, std::string_view image, std::string_view reason);

}  // namespace helper

#ifdef _WIN32
#include <windows.h>

#include "common/result.hpp"
#include "core/client_identity.hpp"

namespace helper {

class Admission {
 public:
  // `own_executable_path`: the helper's own image, UTF-8; empty when it could
  // not be found, which refuses every client outside development mode.
  Admission(bool dev_mode, std::string own_executable_path);

  // The identity of an admitted client, or why it is refused (its
  // refusal_detail). Development mode admits everyone; otherwise the client
  // process behind the pipe instance must pass admits_client_image. Any
  // failed query refuses, and so does a client that cannot be identified,
  // in every mode.
  [[nodiscard]] Result<ClientRef> admit(HANDLE pipe) const;

 private:
  bool dev_mode_;
  std::string own_executable_path_;
};

}  // namespace helper
#endif

#pragma once
// Client admission: only the desktop runner, CorviaTasvel.exe, from the
// helper's own folder may talk to the helper (outside development mode).
#include <string>
#include <string_view>

namespace helper {

inline constexpr std::string_view ADMITTED_IMAGE_NAME = "CorviaTasvel.exe";

// The rule applied to two UTF-8 paths: the client image and the helper's own
// executable must share their folder and the client's file name must be
// ADMITTED_IMAGE_NAME, both compared without regard to ASCII case (non-ASCII
// letters are never folded). A path without a folder part is refused.
bool admits_client_image(std::string_view client_image_path, std::string_view own_executable_path);

}  // namespace helper

#ifdef _WIN32
#include <windows.h>

#include "core/client_identity.hpp"

namespace helper {

class Admission {
 public:
  // `own_executable_path`: the helper's own image, UTF-8; empty when it could
  // not be found, which refuses every client outside development mode.
  Admission(bool dev_mode, std::string own_executable_path);

  // The identity of an admitted client, or null. Development mode admits
  // everyone; otherwise the client process behind the pipe instance must
  // pass admits_client_image. Any failed query refuses, and so does a client
  // that cannot be identified, in every mode.
  ClientRef admit(HANDLE pipe) const;

 private:
  bool dev_mode_;
  std::string own_executable_path_;
};

}  // namespace helper
#endif

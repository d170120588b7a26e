#include "ipc/admission.hpp"

#include <optional>

#include "common/text.hpp"

namespace helper {
namespace {

struct PathParts {
  std::string_view folder;
  std::string_view file_name;
};

// Folder: everything before the last component; file name: that component.
std::optional<PathParts> split_path(std::string_view path) {
  const auto separator = path.find_last_of("\\/");
  if (separator == std::string_view::npos) return std::nullopt;
  return PathParts{path.substr(0, separator), path.substr(separator + 1)};
}

}  // namespace

bool admits_client_image(std::string_view client_image_path, std::string_view own_executable_path) {
  const auto client = split_path(client_image_path);
  const auto own = split_path(own_executable_path);
  if (!client || !own) return false;
  return equal_ascii_case_insensitive(client->folder, own->folder) &&
         equal_ascii_case_insensitive(client->file_name, ADMITTED_IMAGE_NAME);
}

std::string refusal_detail(std::optional<unsigned long> pid, std::string_view image, std::string_view reason) {
  std::string detail = "pid " + (pid ? std::to_string(*pid) : std::string("unknown"));
  if (!image.empty()) {
    detail += ", image ";
    detail += image;
  }
  detail += ": ";
  detail += reason;
  return detail;
}

}  // namespace helper

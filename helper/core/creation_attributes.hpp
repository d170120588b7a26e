#pragma once
// What a core process is created with beyond its command line: the only
// handles it inherits, its job, and the mitigations the platform offers.
#include <windows.h>

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "core/service_log.hpp"
#include "win32/owners.hpp"

namespace helper {

inline constexpr char HANDLE_LIST_REFUSED[] = "Failed to limit the handles the core inherits";

// The attribute list of one core creation. The handle list is required:
// without it the core would inherit every inheritable handle of the helper,
// another start's pipe among them. The job and the mitigations are applied
// where the platform knows them and left out where it does not.
class CoreCreationAttributes {
 public:
  // `inherited`: the handles the core inherits, and no other (at least one).
  // `job`: the job to create it in, or null. `full_mitigations`: also ask
  // for redirection trust and no remote images. Fails with
  // HANDLE_LIST_REFUSED and the OS error form when the list cannot be made
  // or the handles cannot be applied.
  [[nodiscard]] static Result<std::unique_ptr<CoreCreationAttributes>> make(std::span<const HANDLE> inherited,
                                                                           HANDLE job, bool full_mitigations);
  CoreCreationAttributes(const CoreCreationAttributes&) = delete;
  CoreCreationAttributes& operator=(const CoreCreationAttributes&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_.get(); }
  // True when the list asks for every mitigation, not only the basic one.
  bool full_mitigations() const { return full_mitigations_; }
  // Why the list lacks the full mitigations it was asked for; 0 otherwise.
  unsigned long mitigations_refused() const { return mitigations_refused_; }

 private:
  CoreCreationAttributes() = default;

  static constexpr DWORD kAttributeCount = 3;
  static constexpr DWORD64 kBasicMitigations = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON;
  // The list points into these: they live as long as it does, and the
  // storage longer (members are destroyed bottom-up).
  std::vector<unsigned char> storage_;
  std::vector<HANDLE> inherited_;
  HANDLE job_ = nullptr;
  bool full_mitigations_ = false;
  unsigned long mitigations_refused_ = 0;
  DWORD64 mitigations_[2] = {kBasicMitigations, 0};
  win32::UniqueAttributeList list_;
};

// Makes `handles` the only ones a process created with `list` inherits; they
// must outlive the list. The failure is HANDLE_LIST_REFUSED with the OS
// error form.
[[nodiscard]] Result<void> apply_handle_list(LPPROC_THREAD_ATTRIBUTE_LIST list, std::span<HANDLE> handles);

// Logs, once for the life of its owner, that the platform refused the
// mitigations a core is started with, so that a machine without them says so
// without filling the log at every start.
class MitigationNotice {
 public:
  // `os_code`: why the system refused them.
  void platform_lacks_them(ServiceLog& log, unsigned long os_code);

 private:
  std::atomic<bool> logged_{false};
};

inline constexpr char MITIGATIONS_MISSING[] =
    "Core started without redirection trust and without refusing remote images: the system does not offer them";

}  // namespace helper

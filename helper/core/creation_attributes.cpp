#include "core/creation_attributes.hpp"

namespace helper {
namespace {

// Mitigations that mingw's headers do not name yet: the process does not
// follow junctions that non-administrators made (RedirectionGuard), in the
// second word of the mitigation attribute.
constexpr DWORD64 kRedirectionTrustAlwaysOn = 0x1ull << 60;

}  // namespace

Result<void> apply_handle_list(LPPROC_THREAD_ATTRIBUTE_LIST list, std::span<HANDLE> handles) {
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                 handles.size() * sizeof(HANDLE), nullptr, nullptr))
    return Failure::last_os_error(HANDLE_LIST_REFUSED);
  return success();
}

Result<std::unique_ptr<CoreCreationAttributes>> CoreCreationAttributes::make(std::span<const HANDLE> inherited,
                                                                             HANDLE job, bool full_mitigations) {
  std::unique_ptr<CoreCreationAttributes> made(new CoreCreationAttributes());
  CoreCreationAttributes& attributes = *made;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, kAttributeCount, 0, &size);
  if (size == 0) return Failure::last_os_error(HANDLE_LIST_REFUSED);
  attributes.storage_.resize(size);
  const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage_.data());
  if (!InitializeProcThreadAttributeList(list, kAttributeCount, 0, &size))
    return Failure::last_os_error(HANDLE_LIST_REFUSED);
  attributes.list_.reset(list);

  // Only the handles meant for the core are inherited, not every
  // inheritable handle of the service.
  attributes.inherited_.assign(inherited.begin(), inherited.end());
  if (auto applied = apply_handle_list(list, attributes.inherited_); !applied) return std::move(applied).failure();

  // Created inside its job: neither the core nor a child it starts at once
  // can run a moment outside it.
  attributes.job_ = job;
  if (job != nullptr && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &attributes.job_,
                                                   sizeof attributes.job_, nullptr, nullptr))
    attributes.job_ = nullptr;

  // DLLs resolve from System32 before the core's own folder, so a DLL
  // planted beside a copied core is not what a system name loads. A SYSTEM
  // core given a user's folder must not be led elsewhere by a junction
  // that user made, nor load an image from a share.
  DWORD64* const mitigations = attributes.mitigations_;
  if (full_mitigations) {
    mitigations[0] |= PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON;
    mitigations[1] = kRedirectionTrustAlwaysOn;
    attributes.full_mitigations_ = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                                             mitigations, sizeof attributes.mitigations_, nullptr,
                                                             nullptr) != FALSE;
    if (!attributes.full_mitigations_) {
      attributes.mitigations_refused_ = GetLastError();
      mitigations[0] = kBasicMitigations;
      mitigations[1] = 0;
    }
  }
  if (!attributes.full_mitigations_)
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, mitigations, sizeof mitigations[0],
                              nullptr, nullptr);
  return made;
}

void MitigationNotice::platform_lacks_them(ServiceLog& log, unsigned long os_code) {
  if (!logged_.exchange(true)) log.append(Failure(MITIGATIONS_MISSING, os_code).message);
}

}  // namespace helper

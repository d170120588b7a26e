#include "machine_setup.hpp"

#include <aclapi.h>
#include <bcrypt.h>
#include <shlobj.h>

#include <array>
#include <cstdint>
#include <vector>

#include "client.hpp"
#include "common/hex.hpp"
#include "key_rules.hpp"
#include "protocol/crypto.hpp"
#include "service_setup.hpp"
#include "win32/owners.hpp"

namespace helperctl {
namespace {

using helper::Failure;
using helper::Result;

// Owned by Administrators, so that no user's ownership (and the right to
// change the list that comes with it) survives; SYSTEM and Administrators
// may change anything, interactive users may read. The folder hands its
// entries on to what is created in it.
constexpr wchar_t kKeyFolderSecurity[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;IU)";
constexpr wchar_t kKeyFileSecurity[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)";
constexpr std::size_t kKeyBytes = 32;

// Sets owner and a protected access list from `sddl` on an open file or
// folder (opened with WRITE_OWNER and WRITE_DAC).
Result<void> apply_security(HANDLE object, const wchar_t* sddl) {
  auto descriptor = descriptor_from(sddl);
  if (!descriptor) return std::move(descriptor).failure();
  PSID owner = nullptr;
  BOOL owner_defaulted = FALSE;
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL dacl_defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor->get(), &owner, &owner_defaulted) ||
      !GetSecurityDescriptorDacl(descriptor->get(), &present, &dacl, &dacl_defaulted))
    return Failure::last_os_error("cannot read a security descriptor: ");
  const DWORD status = SetSecurityInfo(object, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION,
                                       owner, nullptr, dacl, nullptr);
  if (status != ERROR_SUCCESS) return Failure::os_error(status, "cannot set the access list: ");
  return helper::success();
}

// SYSTEM, Administrators, or the account this runs as (SYSTEM when the
// installer runs it; the one user under Wine, which keeps no owners).
bool owner_trusted(HANDLE object) {
  PSID owner = nullptr;
  win32::UniqueLocal<> descriptor;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      descriptor.put()) != ERROR_SUCCESS)
    return false;
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
  win32::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return false;
  return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != FALSE;
}

Result<std::wstring> program_data_folder() {
  win32::UniqueTaskMemory<wchar_t> path;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, path.put())))
    return Failure{"cannot find the ProgramData folder"};
  return std::wstring(path.get());
}

// The key folder as a real folder with its list. Anything else at its place
// (a file, a junction a user made before the first install) is removed, not
// followed; an existing folder gets owner and list anew.
Result<void> prepare_key_folder(const std::wstring& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))) {
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(folder.c_str())
                                                                 : DeleteFileW(folder.c_str());
    if (!removed) return Failure::last_os_error("cannot remove what stands at the key folder's place: ");
  }
  auto descriptor = descriptor_from(kKeyFolderSecurity);
  if (!descriptor) return std::move(descriptor).failure();
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  if (CreateDirectoryW(folder.c_str(), &security)) return helper::success();
  if (GetLastError() != ERROR_ALREADY_EXISTS) return Failure::last_os_error("cannot create the key folder: ");
  const win32::UniqueFile opened(CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                             nullptr));
  if (!opened) return Failure::last_os_error("cannot open the key folder: ");
  return apply_security(opened.get(), kKeyFolderSecurity);
}

// Reads what an existing key file holds and how far it can be trusted. The
// file stays open (for its list to be set again) only when it is reused.
struct ExistingKey {
  FoundKeyFile found;
  std::vector<std::uint8_t> key;
  win32::UniqueFile file;
};

ExistingKey inspect_key_file(const std::wstring& path) {
  ExistingKey existing;
  existing.file.reset(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL | WRITE_DAC | WRITE_OWNER, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!existing.file) {
    existing.found.exists = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    return existing;
  }
  existing.found.exists = true;
  BY_HANDLE_FILE_INFORMATION information{};
  existing.found.plain = GetFileInformationByHandle(existing.file.get(), &information) &&
                         !(information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                         information.nNumberOfLinks == 1;
  existing.found.owner_trusted = owner_trusted(existing.file.get());
  std::array<char, 4096> text{};
  DWORD got = 0;
  if (existing.found.plain && ReadFile(existing.file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) {
    if (auto key = parse_key_text(std::string_view(text.data(), got))) {
      existing.found.key_valid = true;
      existing.key = std::move(key).value();
    }
  }
  helper::secure_zero(text.data(), text.size());
  return existing;
}

Result<std::vector<std::uint8_t>> new_key() {
  std::vector<std::uint8_t> key(kKeyBytes);
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, key.data(), static_cast<ULONG>(key.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return Failure{"cannot generate a key"};
  return key;
}

// Creates the key file with its list from the first moment: no handle to
// it can be opened under a wider list.
Result<void> write_key_file(const std::wstring& path, const std::vector<std::uint8_t>& key) {
  auto descriptor = descriptor_from(kKeyFileSecurity);
  if (!descriptor) return std::move(descriptor).failure();
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  const win32::UniqueFile file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Failure::last_os_error("cannot create the key file: ");
  std::string text = helper::to_hex(key) + "\n";
  auto written = write_bytes(file.get(), text);
  helper::secure_zero(text.data(), text.size());
  if (!written || *written != Delivery::Delivered) return Failure{"cannot write the key file"};
  return helper::success();
}

// The key the machine keeps: the one in a trusted key file, else a new one
// in a new file.
Result<std::vector<std::uint8_t>> settle_key(const std::wstring& path) {
  ExistingKey existing = inspect_key_file(path);
  switch (key_file_action(existing.found)) {
    case KeyFileAction::Reuse: {
      auto secured = apply_security(existing.file.get(), kKeyFileSecurity);
      if (!secured) {
        helper::secure_zero(existing.key.data(), existing.key.size());
        return std::move(secured).failure();
      }
      return std::move(existing.key);
    }
    case KeyFileAction::Replace:
      helper::secure_zero(existing.key.data(), existing.key.size());
      existing.file.reset();
      // A link or junction goes, not what it points to.
      if (!DeleteFileW(path.c_str()) && !RemoveDirectoryW(path.c_str()))
        return Failure::last_os_error("cannot remove the untrusted key file: ");
      break;
    case KeyFileAction::Create:
      break;
  }
  auto key = new_key();
  if (!key) return key;
  if (auto written = write_key_file(path, *key); !written) {
    helper::secure_zero(key->data(), key->size());
    return std::move(written).failure();
  }
  return key;
}

bool service_exists(const std::string& name) {
  auto status = query_service(name);
  return status.ok();
}

}  // namespace

Result<std::wstring> machine_key_folder() {
  auto program_data = program_data_folder();
  if (!program_data) return program_data;
  return *program_data + L"\\" + MACHINE_KEY_FOLDER;
}

Result<std::wstring> machine_key_file() {
  auto folder = machine_key_folder();
  if (!folder) return folder;
  return *folder + L"\\" + MACHINE_KEY_FILE;
}

Result<std::string> install_machine(const std::wstring& helper_binary) {
  if (GetFileAttributesW(helper_binary.c_str()) == INVALID_FILE_ATTRIBUTES)
    return Failure{"no helper.exe beside helperctl"};
  auto folder = machine_key_folder();
  if (!folder) return std::move(folder).failure();
  if (auto prepared = prepare_key_folder(*folder); !prepared) return std::move(prepared).failure();
  auto key = settle_key(*folder + L"\\" + MACHINE_KEY_FILE);
  if (!key) return std::move(key).failure();

  // One service at a time: an earlier one (an older version, or one
  // registered by hand) is replaced with the same key.
  const std::string name = derived_service_name(helper_binary);
  if (service_exists(name)) {
    if (auto removed = uninstall_service(name); !removed) {
      helper::secure_zero(key->data(), key->size());
      return std::move(removed).failure();
    }
  }
  InstallOptions options;
  options.binary_path = helper_binary;
  options.key = std::move(key).value();
  // The desktop application finds the helper running after every boot.
  options.start_at_boot = true;
  auto installed = install_service(options);
  helper::secure_zero(options.key.data(), options.key.size());
  if (!installed) return installed;
  auto started = start_service(*installed);
  if (!started) return std::move(started).failure();
  if (started->dwCurrentState != SERVICE_RUNNING)
    return Failure{"the service " + *installed + " did not start: it is " + state_name(started->dwCurrentState)};
  return installed;
}

Result<void> uninstall_machine(const std::string& service_name, bool keep_key) {
  std::vector<std::string> problems;
  if (service_exists(service_name)) {
    if (auto removed = uninstall_service(service_name); !removed) problems.push_back(removed.error());
  }
  if (!keep_key) {
    auto folder = machine_key_folder();
    if (!folder) return std::move(folder).failure();
    const auto gone = [] { return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND; };
    const std::wstring file = *folder + L"\\" + MACHINE_KEY_FILE;
    if (!DeleteFileW(file.c_str()) && !gone()) problems.push_back(Failure::last_os_error("cannot remove the key file: ").message);
    if (!RemoveDirectoryW(folder->c_str()) && !gone())
      problems.push_back(Failure::last_os_error("cannot remove the key folder: ").message);
  }
  if (problems.empty()) return helper::success();
  std::string message = problems.front();
  for (std::size_t i = 1; i < problems.size(); ++i) message += "; " + problems[i];
  return Failure{message};
}

}  // namespace helperctl

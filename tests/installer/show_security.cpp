// show_security FILE | --registry HKLM\SUBKEY: prints the owner and access
// list of a file, folder or machine registry key in SDDL, as the system
// reports them, for the installer test to compare.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "win32/owners.hpp"

int wmain(int count, wchar_t** values) {
  const bool registry = count == 3 && std::wcscmp(values[1], L"--registry") == 0;
  if (count != 2 && !registry) {
    std::fputs("usage: show_security FILE | --registry HKLM\\SUBKEY\n", stderr);
    return 2;
  }
  std::wstring name = values[registry ? 2 : 1];
  if (registry) {
    // GetNamedSecurityInfoW names machine keys MACHINE\...
    constexpr std::wstring_view prefix = L"HKLM\\";
    if (name.rfind(prefix, 0) == 0) name = L"MACHINE\\" + name.substr(prefix.size());
  }
  win32::UniqueLocal<> descriptor;
  const DWORD status =
      GetNamedSecurityInfoW(name.c_str(), registry ? SE_REGISTRY_KEY : SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, descriptor.put());
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "show_security: cannot read the security of that object (error %lu)\n", status);
    return 2;
  }
  win32::UniqueLocal<wchar_t> text;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.get(), SDDL_REVISION_1,
                                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                            text.put(), nullptr)) {
    std::fprintf(stderr, "show_security: cannot convert the descriptor (error %lu)\n", GetLastError());
    return 2;
  }
  std::printf("%ls\n", text.get());
  return 0;
}

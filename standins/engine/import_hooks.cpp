/*
 * Redirects chosen system calls of the process's main executable by overwriting slots in its
 * import address table. InstallImportHooks passes each replacement to ReplaceImport and keeps the
 * address that comes back in an original_* global, through which the tracing functions forward the
 * call after writing their line. The SetPropW replacement stands apart: it fails without
 * forwarding, so no original is kept for it. Calls made by other modules, or through addresses got
 * from GetProcAddress, do not pass through these slots and so leave no line.
 */
#include "import_hooks.h"

#include <windows.h>

#include <string>

#include "trace.h"

namespace standin {
namespace {

using DwmSetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
using ShChangeNotifyFn = void(WINAPI*)(LONG, UINT, LPCVOID, LPCVOID);
using SetAppUserModelIdFn = HRESULT(WINAPI*)(PCWSTR);
using SetPropFn = BOOL(WINAPI*)(HWND, LPCWSTR, HANDLE);
using CoUninitializeFn = void(WINAPI*)();

// These stay null when the executable does not import the function; the matching replacement is
// then in no slot, so it is not reached to call through null.
DwmSetWindowAttributeFn original_dwm_set_window_attribute = nullptr;
ShChangeNotifyFn original_sh_change_notify = nullptr;
SetAppUserModelIdFn original_set_app_user_model_id = nullptr;
CoUninitializeFn original_co_uninitialize = nullptr;

// Whether COM is still up when the engine goes: Wine's own users of COM on
// the thread can keep the apartment alive past the runner's call.
void WINAPI TracedCoUninitialize() {
  TraceLine("co_uninitialize");
  original_co_uninitialize();
}

// Test switch CORVIA_STANDIN_REFUSE_SET_PROP=1: the executable's SetPropW
// fails, as it does when the system is out of atoms.
BOOL WINAPI RefusedSetProp(HWND, LPCWSTR name, HANDLE) {
  TraceLine("set_prop_refused " + Utf8(name));
  // Callers learn the reason for the FALSE from GetLastError, so the error is set last, after the
  // trace has made system calls of its own that could change it.
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

// Wine keeps no application user model identifier to read back.
HRESULT WINAPI TracedSetAppUserModelId(PCWSTR id) {
  TraceLine("set_app_user_model_id " + Utf8(id));
  return original_set_app_user_model_id(id);
}

HRESULT WINAPI TracedDwmSetWindowAttribute(HWND window, DWORD attribute, LPCVOID data, DWORD size) {
  std::string line = "dwm_set_attribute attribute=" + std::to_string(attribute) + " size=" + std::to_string(size);
  // The value is read only when the caller passed exactly four bytes; for any other size, or a
  // null pointer, the line carries just the attribute and the size.
  if (data != nullptr && size == sizeof(DWORD)) line += " value=" + std::to_string(*static_cast<const DWORD*>(data));
  TraceLine(line);
  return original_dwm_set_window_attribute(window, attribute, data, size);
}

void WINAPI TracedShChangeNotify(LONG event, UINT flags, LPCVOID item1, LPCVOID item2) {
  // The cast to ULONG stops a negative event from being sign-extended to 64 bits: 0x80000000 is
  // printed as such and not as 0xffffffff80000000.
  TraceLine("shell_change_notify event=" + HexNumber(static_cast<ULONG>(event)) + " flags=" + HexNumber(flags) +
            " items=" + (item1 == nullptr && item2 == nullptr ? "null" : "set"));
  original_sh_change_notify(event, flags, item1, item2);
}

// Replaces the import `function` of `dll` in `module`; returns the address it
// held, or null when the module does not import it by name.
void* ReplaceImport(HMODULE module, const char* dll, const char* function, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return nullptr;
  for (auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       descriptor->Name != 0; ++descriptor) {
    // DLL names are compared without regard to case, since import tables spell them in varying
    // case; the function name further down must match exactly.
    if (lstrcmpiA(reinterpret_cast<const char*>(base + descriptor->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
        base + (descriptor->OriginalFirstThunk != 0 ? descriptor->OriginalFirstThunk : descriptor->FirstThunk));
    // The loader writes the resolved addresses into the FirstThunk array, while the names remain
    // in the other one. Both run in parallel, so the two pointers advance together: a name found
    // at index 3 has its address in slot 3.
    auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (lstrcmpA(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD old_protection = 0;
      // Import slots are commonly read-only once the module is loaded, so the page is opened just
      // for the swap. If that fails, the slot is left as it was and the caller gets null, the same
      // result as for a missing import.
      if (!VirtualProtect(&addresses->u1.Function, sizeof(void*), PAGE_READWRITE, &old_protection)) return nullptr;
      void* original = reinterpret_cast<void*>(addresses->u1.Function);
      addresses->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&addresses->u1.Function, sizeof(void*), old_protection, &old_protection);
      return original;
    }
  }
  return nullptr;
}

}  // namespace

void InstallImportHooks() {
  if (!TraceEnabled()) return;
  HMODULE executable = GetModuleHandleW(nullptr);
  original_dwm_set_window_attribute = reinterpret_cast<DwmSetWindowAttributeFn>(ReplaceImport(
      executable, "dwmapi.dll", "DwmSetWindowAttribute", reinterpret_cast<void*>(&TracedDwmSetWindowAttribute)));
  original_sh_change_notify = reinterpret_cast<ShChangeNotifyFn>(
      ReplaceImport(executable, "shell32.dll", "SHChangeNotify", reinterpret_cast<void*>(&TracedShChangeNotify)));
  original_set_app_user_model_id = reinterpret_cast<SetAppUserModelIdFn>(
      ReplaceImport(executable, "shell32.dll", "SetCurrentProcessExplicitAppUserModelID",
                    reinterpret_cast<void*>(&TracedSetAppUserModelId)));
  original_co_uninitialize = reinterpret_cast<CoUninitializeFn>(
      ReplaceImport(executable, "ole32.dll", "CoUninitialize", reinterpret_cast<void*>(&TracedCoUninitialize)));
  // Reached only while tracing is on, so the refusal switch has no effect without a trace file.
  // Any value other than exactly 1 leaves SetPropW alone.
  if (Environment("CORVIA_STANDIN_REFUSE_SET_PROP") == "1")
    ReplaceImport(executable, "user32.dll", "SetPropW", reinterpret_cast<void*>(&RefusedSetProp));
}

}  // namespace standin

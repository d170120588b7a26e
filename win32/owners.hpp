#pragma once
// Owners of Win32 resources: one template, a traits type per kind of
// resource, one alias per kind. The traits say which value means "none" (null
// for most kernel objects, INVALID_HANDLE_VALUE for what CreateFileW and its
// relatives return) and how the resource is released. A resource goes into
// its owner from the call that creates it; out-parameters go through put().
//
// Both programs use these; they share no behaviour through them, only the
// ownership of what the system hands out.
#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace win32 {

template <class Traits>
class Unique {
 public:
  using type = typename Traits::type;

  Unique() noexcept = default;
  explicit Unique(type value) noexcept : value_(value) {}
  ~Unique() { reset(); }
  Unique(Unique&& other) noexcept : value_(other.release()) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;

  type get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::invalid(); }
  // For owners of interface pointers.
  type operator->() const noexcept
    requires std::is_class_v<std::remove_pointer_t<type>>
  {
    return value_;
  }

  // Gives up ownership without releasing.
  type release() noexcept { return std::exchange(value_, Traits::invalid()); }
  // Releases what is held (a failure to release helps no one and is ignored)
  // and takes `value`.
  void reset(type value = Traits::invalid()) noexcept {
    const type old = std::exchange(value_, value);
    if (old != Traits::invalid()) Traits::close(old);
  }
  // For a call that writes the resource through a pointer: releases what is
  // held and hands out the place to write.
  type* put() noexcept {
    reset();
    return &value_;
  }

 private:
  type value_ = Traits::invalid();
};

// Kernel objects whose creators return null on failure: processes, threads,
// jobs, events, pipes from CreatePipe, handles from DuplicateHandle.
struct KernelHandleTraits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type handle) noexcept { ::CloseHandle(handle); }
};
// What CreateFileW, CreateNamedPipeW and CreateToolhelp32Snapshot return:
// INVALID_HANDLE_VALUE on failure.
struct FileHandleTraits : KernelHandleTraits {
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
};
struct FindHandleTraits {
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(type handle) noexcept { ::FindClose(handle); }
};
struct ServiceHandleTraits {
  using type = SC_HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type handle) noexcept { ::CloseServiceHandle(handle); }
};
struct RegistryKeyTraits {
  using type = HKEY;
  static type invalid() noexcept { return nullptr; }
  static void close(type key) noexcept { ::RegCloseKey(key); }
};
struct LibraryTraits {
  using type = HMODULE;
  static type invalid() noexcept { return nullptr; }
  static void close(type module) noexcept { ::FreeLibrary(module); }
};
// Memory the system allocated with LocalAlloc for the caller: security
// descriptors, SID strings, FormatMessageW buffers.
template <class T>
struct LocalMemoryTraits {
  using type = T*;
  static type invalid() noexcept { return nullptr; }
  static void close(type memory) noexcept { ::LocalFree(memory); }
};
// Memory the shell allocated with CoTaskMemAlloc: known-folder paths.
template <class T>
struct TaskMemoryTraits {
  using type = T*;
  static type invalid() noexcept { return nullptr; }
  static void close(type memory) noexcept { ::CoTaskMemFree(memory); }
};
struct EnvironmentStringsTraits {
  using type = wchar_t*;
  static type invalid() noexcept { return nullptr; }
  static void close(type strings) noexcept { ::FreeEnvironmentStringsW(strings); }
};
struct AlgorithmProviderTraits {
  using type = BCRYPT_ALG_HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type provider) noexcept { ::BCryptCloseAlgorithmProvider(provider, 0); }
};
struct HashObjectTraits {
  using type = BCRYPT_HASH_HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type hash) noexcept { ::BCryptDestroyHash(hash); }
};
// A process and thread attribute list, in storage its user keeps: the owner
// deletes the list, not the storage, which must outlive it.
struct AttributeListTraits {
  using type = LPPROC_THREAD_ATTRIBUTE_LIST;
  static type invalid() noexcept { return nullptr; }
  static void close(type list) noexcept { ::DeleteProcThreadAttributeList(list); }
};
template <class Interface>
struct ComTraits {
  using type = Interface*;
  static type invalid() noexcept { return nullptr; }
  static void close(type pointer) noexcept { pointer->Release(); }
};

using UniqueHandle = Unique<KernelHandleTraits>;  // OpenProcess, CreateJobObjectW, CreatePipe
using UniqueFile = Unique<FileHandleTraits>;      // CreateFileW, CreateNamedPipeW, CreateToolhelp32Snapshot
using UniqueFind = Unique<FindHandleTraits>;      // FindFirstFileW
using UniqueServiceHandle = Unique<ServiceHandleTraits>;  // OpenSCManagerW, OpenServiceW, CreateServiceW
using UniqueRegistryKey = Unique<RegistryKeyTraits>;      // RegOpenKeyExW, RegCreateKeyExW
using UniqueLibrary = Unique<LibraryTraits>;              // LoadLibraryW
template <class T = void>
using UniqueLocal = Unique<LocalMemoryTraits<T>>;  // ConvertStringSecurityDescriptorToSecurityDescriptorW, ...
template <class T = void>
using UniqueTaskMemory = Unique<TaskMemoryTraits<T>>;  // SHGetKnownFolderPath
using UniqueEnvironmentStrings = Unique<EnvironmentStringsTraits>;  // GetEnvironmentStringsW
using UniqueAlgorithmProvider = Unique<AlgorithmProviderTraits>;    // BCryptOpenAlgorithmProvider
using UniqueHashObject = Unique<HashObjectTraits>;                  // BCryptCreateHash
using UniqueAttributeList = Unique<AttributeListTraits>;              // InitializeProcThreadAttributeList
template <class Interface>
using ComPtr = Unique<ComTraits<Interface>>;  // CoCreateInstance, QueryInterface

// The out-parameter of a COM call that writes an interface pointer as void**.
template <class Interface>
void** put_void(ComPtr<Interface>& owner) noexcept {
  return reinterpret_cast<void**>(owner.put());
}

}  // namespace win32

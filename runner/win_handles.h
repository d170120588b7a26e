// Owners for the operating-system handles and COM references the runner holds.
#pragma once

#include <windows.h>

#include <utility>

namespace runner {

// Holds one handle and closes it exactly once through a default-constructed Close. kEmpty marks
// "nothing held" and must be a compile-time constant; INVALID_HANDLE_VALUE is a cast integer and
// cannot serve, which is why OwnFile maps it to null.
template <typename Handle, Handle kEmpty, typename Close>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  // The source is left empty, so only the new owner closes the handle.
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, kEmpty)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    // Without this test, moving an object into itself would close its handle and leave it empty.
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, kEmpty);
    }
    return *this;
  }

  // Lends the handle; the caller must not close it or use it after reset.
  Handle get() const { return handle_; }
  // For calls that return a handle through a pointer. The old handle is closed first, since the
  // callee overwrites the field.
  Handle* receive() {
    reset();
    return &handle_;
  }
  explicit operator bool() const { return handle_ != kEmpty; }
  // Emptying the field afterwards makes a repeated reset, or the destructor after it, do nothing.
  void reset() {
    if (handle_ != kEmpty) Close{}(handle_);
    handle_ = kEmpty;
  }

 private:
  Handle handle_ = kEmpty;
};

struct CloseKernelHandle {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
// Registry keys must be closed with RegCloseKey, not CloseHandle.
struct CloseRegistryKey {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
struct ReleaseLocalMemory {
  void operator()(void* memory) const { LocalFree(memory); }
};
// Modules are reference counted, so this gives back one LoadLibrary reference.
struct ReleaseLibrary {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};

using UniqueFile = UniqueHandle<HANDLE, nullptr, CloseKernelHandle>;
using UniqueRegistryKey = UniqueHandle<HKEY, nullptr, CloseRegistryKey>;
using UniqueLibrary = UniqueHandle<HMODULE, nullptr, ReleaseLibrary>;

// Takes INVALID_HANDLE_VALUE results as empty.
inline UniqueFile OwnFile(HANDLE handle) { return UniqueFile(handle == INVALID_HANDLE_VALUE ? nullptr : handle); }

// Search handles need FindClose instead of CloseHandle. FindFirstFile reports failure as
// INVALID_HANDLE_VALUE, stored here as null so that one test covers it.
class UniqueFind {
 public:
  explicit UniqueFind(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~UniqueFind() {
    if (handle_ != nullptr) FindClose(handle_);
  }
  UniqueFind(const UniqueFind&) = delete;
  UniqueFind& operator=(const UniqueFind&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_;
};

// A COM interface reference released on destruction.
template <typename Interface>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // Fits the void** out parameter of calls such as QueryInterface. The reference the callee has
  // added is taken over without another AddRef.
  void** receive() {
    reset();
    return reinterpret_cast<void**>(&pointer_);
  }
  void reset() {
    if (pointer_ != nullptr) pointer_->Release();
    pointer_ = nullptr;
  }

 private:
  Interface* pointer_ = nullptr;
};

}  // namespace runner

#pragma once
// A shared library loaded by path at run time: dlopen on Linux, LoadLibraryW on Windows. The
// device libraries are never linked at build time; the links bind their exports through this.
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace kuvra::device {

class DynamicLibrary {
 public:
  // Loads the file at `path`. On Windows the critical-error dialogs stay off during the load, so a
  // missing dependency fails with a text instead of a message box. The error is the loader's own.
  static Result<DynamicLibrary> open(const std::filesystem::path& path);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  // Releases this handle; the system keeps the library mapped while another handle holds it.
  ~DynamicLibrary();

  // The address of the export `name`, or the loader's lookup error text.
  Result<void*> symbol(const char* name) const;

  template <typename Fn>
  Result<Fn> function(const char* name) const {
    auto address = symbol(name);
    if (!address) return fail(address.error());
    return reinterpret_cast<Fn>(*address);
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void release();

  void* handle_ = nullptr;
};

}  // namespace kuvra::device

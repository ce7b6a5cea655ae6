/*
 * Opens a shared library by path and looks up its exports through the platform loader, turning
 * each loader failure into text for a Result. A DynamicLibrary owns one loader handle. A move
 * hands it over and leaves the source empty. Release frees the handle once, either on destruction
 * or before a move assignment overwrites it. On Windows an error code becomes the system's message
 * in UTF-8 plus the numeric code; elsewhere the text is dlerror's own.
 */
#include "device/dynamic_library.hpp"

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kuvra::device {
namespace {

#ifdef _WIN32
// Converts in two passes: the first call only measures the UTF-8 length, the second fills a string
// of exactly that size; a failed measure (n of 0) yields an empty string.
std::string utf8_from_wide(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  }
  return out;
}

// The system allocates the message buffer, which goes back through LocalFree; trailing line breaks
// and spaces are trimmed so the text fits one log line, followed by " (os error N)".
std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return utf8_from_wide(text) + " (os error " + std::to_string(code) + ")";
}
#else
// dlerror returns the pending error and clears it; when none is pending a fixed text is returned
// instead.
std::string last_dl_error() {
  const char* text = dlerror();
  return text ? std::string(text) : std::string("unknown loader error");
}
#endif

}  // namespace

Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path) {
#ifdef _WIN32
  // Without this a library with a missing dependency pops up a system dialog and blocks the load.
  DWORD previous = 0;
  const bool mode_set =
      SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous) != 0;
  HMODULE handle = LoadLibraryW(path.c_str());
  // The error code is read before the error mode is restored, so the restoring call cannot change
  // it.
  const DWORD error = handle ? 0 : GetLastError();
  // The previous error mode is put back only when it was actually changed.
  if (mode_set) SetThreadErrorMode(previous, nullptr);
  if (!handle) return fail(system_error_text(error));
  return DynamicLibrary(reinterpret_cast<void*>(handle));
#else
  // A name without a slash would send dlopen through its own search path; a search result is
  // always meant as a file path.
  std::string name = path.native();
  // A bare "libfoo.so" becomes "./libfoo.so", which dlopen resolves against the working folder
  // instead of its search path.
  if (name.find('/') == std::string::npos) name = "./" + name;
  // Clears any stale error so the text read after a failure belongs to this dlopen.
  dlerror();
  // RTLD_NOW binds every symbol at load, so an unresolved one fails here rather than at its first
  // call; RTLD_LOCAL keeps the library's symbols out of later loads' resolution.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(last_dl_error());
  return DynamicLibrary(handle);
#endif
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // The handle held so far is released first; the self check keeps a self-move from freeing the
    // handle it would then keep.
    release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { release(); }

void DynamicLibrary::release() {
  if (!handle_) return;
#ifdef _WIN32
  FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
  // Cleared so a later release, such as the destructor after a move, does nothing.
  handle_ = nullptr;
}

Result<void*> DynamicLibrary::symbol(const char* name) const {
#ifdef _WIN32
  FARPROC address = GetProcAddress(reinterpret_cast<HMODULE>(handle_), name);
  if (!address) return fail(system_error_text(GetLastError()));
  return reinterpret_cast<void*>(address);
#else
  // Clears any pending error so the text after a null address comes from this lookup.
  dlerror();
  void* address = dlsym(handle_, name);
  if (!address) return fail(last_dl_error());
  return address;
#endif
}

}  // namespace kuvra::device

/*
 * Loads shared libraries and looks up their symbols, turning the loader's messages into error
 * texts. Addresses stay usable only while a copy of the Library holds the handle.
 */
#include "base/dynlib.hpp"

#include <dlfcn.h>

namespace quorvel::dynlib {

result::Result<Library> Library::open(const std::string& name) {
  // Clears any older message, so that the text read after a failure belongs to this call.
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return result::Error(why != nullptr ? why : name + ": cannot be loaded");
  }
  return Library(std::shared_ptr<void>(handle, [](void* h) { dlclose(h); }));
}

std::optional<Library> Library::open_first(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto lib = open(name);
    if (lib) return std::move(lib).value();
  }
  return std::nullopt;
}

void* Library::find(const char* symbol) const {
  std::string ignored;
  return lookup(symbol, ignored);
}

void* Library::lookup(const char* symbol, std::string& error) const {
  dlerror();
  void* p = dlsym(handle_.get(), symbol);
  if (p == nullptr) {
    const char* why = dlerror();
    // A symbol whose address is null also counts as missing.
    error = why != nullptr ? why : std::string("undefined symbol: ") + symbol;
  }
  return p;
}

}  // namespace quorvel::dynlib

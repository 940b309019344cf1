// Libraries loaded at run time by file name (dlopen), shared by their users.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvel::dynlib {

// A loaded shared library; copies share one handle, closed with the last.
class Library {
 public:
  // Loads `name` with the system's ordinary search (or a path); the error is
  // the loader's text.
  static result::Result<Library> open(const std::string& name);

  // The first of `names` that loads, or nothing.
  static std::optional<Library> open_first(const std::vector<std::string>& names);

  // The address of an exported symbol, or nullptr.
  void* find(const char* symbol) const;

  // The exported function `symbol`; the error is the loader's text.
  template <class F>
  result::Result<F*> function(const char* symbol) const {
    std::string error;
    void* p = lookup(symbol, error);
    if (p == nullptr) return result::Error(std::move(error));
    return reinterpret_cast<F*>(p);
  }

 private:
  explicit Library(std::shared_ptr<void> handle) : handle_(std::move(handle)) {}
  void* lookup(const char* symbol, std::string& error) const;

  std::shared_ptr<void> handle_;
};

// Binds a library's functions one after another and keeps the first
// missing symbol's error; binds after a miss do nothing.
class Binder {
 public:
  explicit Binder(const Library& library) : library_(library) {}

  template <class F>
  void bind(F*& fn, const char* symbol) {
    if (missing_) return;
    auto found = library_.function<F>(symbol);
    if (found) {
      fn = *found;
    } else {
      missing_ = found.error();
    }
  }

  const std::optional<result::Error>& missing() const { return missing_; }

 private:
  const Library& library_;
  std::optional<result::Error> missing_;
};

}  // namespace quorvel::dynlib

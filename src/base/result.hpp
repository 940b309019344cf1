// The one result type of the system: every operation that can fail returns a
// value or an error text, never throws across a module boundary.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::result {

// A short English sentence, optionally with the error that caused it.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // This level's own text, without its causes.
  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // Returns a new error with `text` in front and this one as its cause.
  Error wrap(std::string text) const {
    Error outer(std::move(text));
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
  }

  // The innermost cause's text: the system's own reason where a caller
  // names the file itself.
  const std::string& reason() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return e->text_;
  }

  // The text and every cause, joined by ": ".
  std::string full() const {
    std::string out = text_;
    for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
      out += ": ";
      out += c->text_;
    }
    return out;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.full() == b.full(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace quorvel::result

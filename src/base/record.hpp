// Declarative JSON mapping of plain records.
//
// A record is described once, by a table of its keys in declared order; the
// table drives the object and positional readers, every writer and the error
// texts. Rules for every record:
//  - written as an object with every key, in declared order;
//  - read from an object, walking its members in their (sorted) key order:
//    unknown keys skipped without looking at them, absent keys from the
//    record's default; or from an array read by
//    position (missing trailing elements from the default, extra elements
//    refused with the length error);
//  - anything else is refused with "invalid type: …, expected struct Name";
//  - the first failure ends the read and nothing read so far survives;
//  - a key may also be given under alternative names; giving it twice,
//    under any of them, is refused with "duplicate field `key`".
//
// Readers that report where in a text a read failed (the web's body reader)
// hold a `Tracing` while they read: the reads then note the member path and
// the kind of the failure in its `Trail`.
//
// A record type R takes part by an ADL-visible function
//     const record::Table<R>& record_table(const R*);
// and any other type T by
//     result::Status read_json(const json::Value&, T&);
//     void write_json(json::Sink&, const T&);
// Include this header only where tables are defined or values converted: it
// pulls in the whole JSON library.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvel::record {

template <class R>
class Table;

// Where a read failed, from the outermost value in.
struct Trail {
  // value: the value at `path` did not read; end: the object or array at
  // `path` lacks a key or elements; key: the object at `path` holds one key
  // under two of its names (`keys`, as written).
  enum class At : std::uint8_t { value, end, key };
  using Step = std::variant<std::string, std::size_t>;  // a key as written, or an element index

  std::vector<Step> path;
  At at = At::value;
  std::vector<std::string> keys;

  // The path as a prefix of the error text: "role: ", "items[2].name: ", or
  // "" for the outermost value.
  std::string prefix() const {
    std::string out;
    for (const auto& step : path) {
      if (const auto* key = std::get_if<std::string>(&step)) {
        if (!out.empty()) out += '.';
        out += *key;
      } else {
        out += '[' + std::to_string(std::get<std::size_t>(step)) + ']';
      }
    }
    return out.empty() ? out : out + ": ";
  }
};

namespace detail {
inline thread_local Trail* active_trail = nullptr;
}  // namespace detail

// While alive, the reads on this thread note where they fail in `trail`.
class Tracing {
 public:
  explicit Tracing(Trail& trail) : previous_(detail::active_trail) { detail::active_trail = &trail; }
  ~Tracing() { detail::active_trail = previous_; }
  Tracing(const Tracing&) = delete;
  Tracing& operator=(const Tracing&) = delete;

 private:
  Trail* previous_;
};

// The notes of the reads (nothing without a Tracing): the failure itself,
// then each enclosing level's step, innermost first.
inline void note_failure(Trail::At at, std::vector<std::string> keys = {}) {
  if (auto* t = detail::active_trail) {
    t->path.clear();
    t->at = at;
    t->keys = std::move(keys);
  }
}
// Before each member or element is read: what an earlier read noted, and
// recovered from, is not this failure.
inline void note_fresh() {
  if (detail::active_trail != nullptr) note_failure(Trail::At::value);
}
inline void note_step(std::size_t index) {
  if (auto* t = detail::active_trail) t->path.emplace(t->path.begin(), std::in_place_type<std::size_t>, index);
}
inline void note_step(const std::string& key) {
  if (auto* t = detail::active_trail) t->path.emplace(t->path.begin(), std::in_place_type<std::string>, key);
}

template <class T>
struct Codec {
  static result::Status read(const json::Value& v, T& out) {
    if constexpr (requires { record_table(static_cast<const T*>(nullptr)); }) {
      return record_table(static_cast<const T*>(nullptr)).read(v, out);
    } else {
      return read_json(v, out);
    }
  }
  static void write(json::Sink& sink, const T& in) {
    if constexpr (requires { record_table(static_cast<const T*>(nullptr)); }) {
      record_table(static_cast<const T*>(nullptr)).write(sink, in);
    } else {
      write_json(sink, in);
    }
  }
};

template <>
struct Codec<bool> {
  static result::Status read(const json::Value& v, bool& out) {
    if (!v.is_boolean()) return json::invalid_type(v, "a boolean");
    out = v.get<bool>();
    return result::ok();
  }
  static void write(json::Sink& sink, bool in) { sink.boolean(in); }
};

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static result::Status read(const json::Value& v, I& out) {
    constexpr auto name = integer_name<I>();
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return json::invalid_value(v, name);
      out = static_cast<I>(u);
      return result::ok();
    }
    if (v.is_number_integer()) {
      const auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        return json::invalid_value(v, name);  // negative
      } else {
        if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) {
          return json::invalid_value(v, name);
        }
        out = static_cast<I>(s);
        return result::ok();
      }
    }
    return json::invalid_type(v, name);
  }
  static void write(json::Sink& sink, I in) {
    if constexpr (std::is_unsigned_v<I>) {
      sink.unsigned_integer(in);
    } else {
      sink.integer(in);
    }
  }
};

template <>
struct Codec<double> {
  static result::Status read(const json::Value& v, double& out) {
    if (!v.is_number()) return json::invalid_type(v, "f64");
    out = v.get<double>();
    return result::ok();
  }
  static void write(json::Sink& sink, double in) { sink.number(in); }
};

template <>
struct Codec<float> {
  static result::Status read(const json::Value& v, float& out) {
    if (!v.is_number()) return json::invalid_type(v, "f32");
    out = static_cast<float>(v.get<double>());
    return result::ok();
  }
  static void write(json::Sink& sink, float in) { sink.number32(in); }
};

template <>
struct Codec<std::string> {
  static result::Status read(const json::Value& v, std::string& out) {
    if (!v.is_string()) return json::invalid_type(v, "a string");
    out = v.get<std::string>();
    return result::ok();
  }
  static void write(json::Sink& sink, const std::string& in) { sink.string(in); }
};

// Any JSON value, kept as it came (a document carried inside a record).
template <>
struct Codec<json::Value> {
  static result::Status read(const json::Value& v, json::Value& out) {
    out = v;
    return result::ok();
  }
  static void write(json::Sink& sink, const json::Value& in) { json::emit(sink, in); }
};

template <class T>
struct Codec<std::vector<T>> {
  static result::Status read(const json::Value& v, std::vector<T>& out) {
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    std::vector<T> items;
    items.reserve(v.size());
    for (const auto& element : v) {
      T item{};
      note_fresh();
      if (auto s = Codec<T>::read(element, item); !s) {
        note_step(items.size());
        return s;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return result::ok();
  }
  static void write(json::Sink& sink, const std::vector<T>& in) {
    sink.begin_array();
    for (const auto& item : in) Codec<T>::write(sink, item);
    sink.end_array();
  }
};

// A fixed-length sequence: exactly N elements.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static result::Status read(const json::Value& v, std::array<T, N>& out) {
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    if (v.size() != N) return json::invalid_length(v.size(), "an array of " + std::to_string(N) + " elements");
    std::array<T, N> items{};
    for (std::size_t i = 0; i < N; ++i) {
      note_fresh();
      if (auto s = Codec<T>::read(v[i], items[i]); !s) {
        note_step(i);
        return s;
      }
    }
    out = items;
    return result::ok();
  }
  static void write(json::Sink& sink, const std::array<T, N>& in) {
    sink.begin_array();
    for (const auto& item : in) Codec<T>::write(sink, item);
    sink.end_array();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static result::Status read(const json::Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return result::ok();
    }
    T item{};
    if (auto s = Codec<T>::read(v, item); !s) return s;
    out = std::move(item);
    return result::ok();
  }
  static void write(json::Sink& sink, const std::optional<T>& in) {
    if (in) {
      Codec<T>::write(sink, *in);
    } else {
      sink.null();
    }
  }
};

// When an object's member is read: with the holder's own keys, or in a second
// walk after all of them (the keys of a flattened record whose errors must
// come after the holder's own).
enum class Pass { own, after_own };

// One key of a record R.
template <class R>
struct Field {
  std::string key;
  std::function<result::Status(const json::Value&, R&)> read;
  std::function<void(json::Sink&, const R&)> write;
  Pass pass = Pass::own;
  // A required key has no default: an object lacking it, or an array too
  // short to reach it, is refused.
  bool required = false;
  // Other names the key may be given under ("username" for "name").
  std::vector<std::string> aliases;
};

// A key held by a member of R: a present value is read by the member type's
// own reader, starting from that type's default.
template <class R, class M>
Field<R> field(std::string key, M R::*member) {
  return Field<R>{
      std::move(key),
      [member](const json::Value& v, R& r) {
        M value{};
        auto s = Codec<M>::read(v, value);
        if (s) r.*member = std::move(value);
        return s;
      },
      [member](json::Sink& sink, const R& r) { Codec<M>::write(sink, r.*member); },
      Pass::own,
      false,
      {}};
}

// The same key, marked required ("missing field `id`" when absent).
template <class R>
Field<R> required(Field<R> f) {
  f.required = true;
  return f;
}

// The same key, also read under `aliases`.
template <class R>
Field<R> also(Field<R> f, std::vector<std::string> aliases) {
  f.aliases = std::move(aliases);
  return f;
}

// The keys of a nested record S standing at R's own level ("flattened").
template <class R, class S>
std::vector<Field<R>> flatten(S R::*member, const Table<S>& inner, Pass pass = Pass::own) {
  std::vector<Field<R>> out;
  for (const auto& f : inner.fields()) {
    out.push_back(Field<R>{
        f.key,
        [member, read = f.read](const json::Value& v, R& r) { return read(v, r.*member); },
        [member, write = f.write](json::Sink& sink, const R& r) { write(sink, r.*member); },
        pass, f.required, f.aliases});
  }
  return out;
}

enum class Forms { object_or_array, object_only };

template <class R>
class Table {
 public:
  Table(std::string name, std::vector<Field<R>> fields, Forms forms = Forms::object_or_array)
      : name_(std::move(name)), fields_(std::move(fields)), forms_(forms) {
    index_read_order();
  }

  // For records whose keys come from several groups (flattened records).
  Table(std::string name, std::initializer_list<std::vector<Field<R>>> groups, Forms forms)
      : name_(std::move(name)), forms_(forms) {
    for (const auto& g : groups) fields_.insert(fields_.end(), g.begin(), g.end());
    index_read_order();
  }

  const std::string& name() const { return name_; }
  const std::vector<Field<R>>& fields() const { return fields_; }

  result::Status read(const json::Value& v, R& out) const {
    R rec{};
    if (v.is_object()) {
      // Same as walking the object's members (kept sorted by key) and
      // reading the known ones, but costs no more for an object stuffed with
      // unknown keys.
      for (const std::size_t i : read_order_) {
        const auto& f = fields_[i];
        auto it = v.find(f.key);
        const std::string* written = &f.key;
        for (const auto& alias : f.aliases) {
          const auto other = v.find(alias);
          if (other == v.end()) continue;
          if (it != v.end()) {
            note_failure(Trail::At::key, {*written, alias});
            return result::Error("duplicate field `" + f.key + "`");
          }
          it = other;
          written = &alias;
        }
        if (it == v.end()) continue;
        note_fresh();
        if (auto s = f.read(*it, rec); !s) {
          note_step(*written);
          return s;
        }
      }
      for (const auto& f : fields_) {
        if (f.required && !has(v, f)) {
          note_failure(Trail::At::end);
          return result::Error("missing field `" + f.key + "`");
        }
      }
    } else if (v.is_array() && forms_ == Forms::object_or_array) {
      if (v.size() > fields_.size()) {
        note_failure(Trail::At::end);
        return json::invalid_length(v.size(), "fewer elements in array");
      }
      for (std::size_t i = 0; i < v.size(); ++i) {
        note_fresh();
        if (auto s = fields_[i].read(v[i], rec); !s) {
          note_step(i);
          return s;
        }
      }
      if (v.size() < required_elements_) {
        note_failure(Trail::At::end);
        return json::invalid_length(v.size(), "struct " + name_ + " with " + std::to_string(required_elements_) +
                                                  (required_elements_ == 1 ? " element" : " elements"));
      }
    } else {
      note_failure(Trail::At::value);
      return json::invalid_type(v, "struct " + name_);
    }
    out = std::move(rec);
    return result::ok();
  }

  void write(json::Sink& sink, const R& r) const {
    sink.begin_object();
    for (const auto& f : fields_) {
      sink.key(f.key);
      f.write(sink, r);
    }
    sink.end_object();
  }

 private:
  static bool has(const json::Value& v, const Field<R>& f) {
    if (v.contains(f.key)) return true;
    return std::any_of(f.aliases.begin(), f.aliases.end(), [&](const std::string& a) { return v.contains(a); });
  }

  // Fields by pass, then by key in the byte order of the object's members.
  void index_read_order() {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required) required_elements_ = i + 1;
    }
    read_order_.resize(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i) read_order_[i] = i;
    std::stable_sort(read_order_.begin(), read_order_.end(), [this](std::size_t a, std::size_t b) {
      if (fields_[a].pass != fields_[b].pass) return fields_[a].pass < fields_[b].pass;
      return fields_[a].key < fields_[b].key;
    });
  }

  std::string name_;
  std::vector<Field<R>> fields_;
  Forms forms_ = Forms::object_or_array;
  std::vector<std::size_t> read_order_;
  // How many leading elements the positional form must have (up to the last
  // required key).
  std::size_t required_elements_ = 0;
};

// Conversions of any mapped type.
template <class T>
json::Value to_value(const T& in) {
  json::ValueBuilder builder;
  Codec<T>::write(builder, in);
  return builder.take();
}

template <class T>
std::string to_text(const T& in, json::Layout layout) {
  json::TextWriter writer(layout);
  Codec<T>::write(writer, in);
  return std::move(writer).text();
}

// Fails with "{key} must be a finite number" at the first float of `in` that
// is NaN or infinite: written, it would become null and the file unreadable.
template <class T>
result::Status check_finite(const T& in) {
  json::NonFiniteFinder finder;
  Codec<T>::write(finder, in);
  if (!finder.first().empty()) return json::not_finite(finder.first());
  return result::ok();
}

template <class T>
result::Result<T> from_value(const json::Value& v) {
  T out{};
  if (auto s = Codec<T>::read(v, out); !s) return s.error();
  return out;
}

}  // namespace quorvel::record

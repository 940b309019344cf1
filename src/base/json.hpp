// JSON for every document of the system: a strict parser, the value model and
// the writers (compact and pretty text, and the in-memory value form).
//
// The value model is nlohmann's `json`, whose objects keep their members
// sorted by key; the parser and the text writers are our own rules on top of
// it (nesting limit, no byte-order mark, float and text formatting).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace quorvel::json {

using Value = nlohmann::json;

// Deepest nesting of arrays and objects that `parse` accepts.
inline constexpr int kMaxDepth = 128;

// What a key written twice in one object does.
enum class DuplicateKeys {
  keep_last,  // the last value stands (the configuration document's rule)
  refuse,     // the text is refused: "duplicate field `{key}`"
};

struct ParseOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::keep_last;
};

// Parses one strict JSON text: no comments, no trailing commas, no
// byte-order mark, at most kMaxDepth levels, only JSON white space after the
// value. A key written twice in one object is handled as `options` says.
// Syntax errors name the line and column.
result::Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Where things stand in a JSON text that `parse` accepted. A step into a
// value is an object member's key (decoded) or an array element's index.
using Step = std::variant<std::string, std::size_t>;

// The 1-based line and column of the byte at `offset`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// The byte offsets of a value's first and last characters.
struct Span {
  std::size_t first = 0;
  std::size_t last = 0;
};

// The span of the value at `path`; nothing when the path leads nowhere.
std::optional<Span> locate(std::string_view text, const std::vector<Step>& path);

// The member keys of the object at `path`, in the order written, each with
// the offset of its closing quote.
std::vector<std::pair<std::string, std::size_t>> keys_at(std::string_view text, const std::vector<Step>& path);

// A key written twice in one object.
struct Repeat {
  std::vector<Step> path;  // of the object
  std::string key;
  std::size_t offset = 0;  // the closing quote of its second writing
};

// The first key, in the order written, that its object already holds.
std::optional<Repeat> first_repeat(std::string_view text);

// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);
// The length of the longest well-formed UTF-8 beginning of `text`.
std::size_t valid_utf8_prefix(std::string_view text);

// The shortest decimal that reads back to the same value, in the document's
// layout: "2.0", "0.25", "0.00001", "1000000000000000.0", "1e+16", "2.5e-7";
// "null" for a value that is not finite.
std::string format_double(double value);
std::string format_float(float value);

// `text` as a JSON string literal, quotes included.
std::string quote(std::string_view text);
// The same, appended to `out`.
void append_quoted(std::string& out, std::string_view text);

// How a value was found, for error texts: "null", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

// Deep equality that tells number kinds apart: 1, 1u and 1.0 are three
// different values (nlohmann's `==` compares numbers across kinds by value).
// Objects need the same member names, arrays the same elements in order.
bool same(const Value& a, const Value& b);

// The reader's error texts.
result::Error invalid_type(const Value& found, std::string_view expected);
result::Error invalid_value(const Value& found, std::string_view expected);
result::Error invalid_length(std::size_t length, std::string_view expected);

// A receiver of one JSON value written as a stream of events. The writers of
// records talk to it, so one record writer serves every written form.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void begin_object() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void integer(std::int64_t value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void number(double value) = 0;
  // A 32-bit float: text forms write the shortest digits at float width.
  virtual void number32(float value) = 0;
  virtual void string(std::string_view value) = 0;
};

// Writes nothing: remembers the dotted key of the first float that is NaN or
// infinite ("channels.1.delay.dump_seconds"), which JSON cannot hold (it
// would be written as null and the file could not be read back).
class NonFiniteFinder final : public Sink {
 public:
  // Empty while every float so far was finite.
  const std::string& first() const { return first_; }

  void begin_object() override { open(false); }
  void key(std::string_view name) override { stack_.back().key = std::string(name); }
  void end_object() override { close(); }
  void begin_array() override { open(true); }
  void end_array() override { close(); }
  void null() override { next(); }
  void boolean(bool) override { next(); }
  void integer(std::int64_t) override { next(); }
  void unsigned_integer(std::uint64_t) override { next(); }
  void number(double v) override;
  void number32(float v) override;
  void string(std::string_view) override { next(); }

 private:
  struct Level {
    bool array;
    std::size_t index = 0;
    std::string key;
  };

  std::string path() const;
  void open(bool array) { stack_.push_back(Level{array, 0, {}}); }
  void close() {
    stack_.pop_back();
    next();
  }
  void next() {
    if (!stack_.empty() && stack_.back().array) ++stack_.back().index;
  }
  void check(bool finite);

  std::vector<Level> stack_;
  std::string first_;
};

// "{key} must be a finite number", the refusal of a non-finite float.
result::Error not_finite(std::string_view key);

enum class Layout { compact, pretty };

// Writes JSON text: compact (no white space at all) or pretty (two spaces a
// level, one member or element a line, empty containers as "{}" and "[]",
// no line break at the end).
class TextWriter final : public Sink {
 public:
  explicit TextWriter(Layout layout) : pretty_(layout == Layout::pretty) {}

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool value) override;
  void integer(std::int64_t value) override;
  void unsigned_integer(std::uint64_t value) override;
  void number(double value) override;
  void number32(float value) override;
  void string(std::string_view value) override;

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent(std::size_t depth);

  bool pretty_;
  bool after_key_ = false;
  std::string out_;
  // One entry per open container: whether it has no member or element yet.
  std::vector<bool> empty_;
};

// Builds a Value (members sorted by key; a non-finite float becomes null).
class ValueBuilder final : public Sink {
 public:
  ValueBuilder();
  ~ValueBuilder() override;

  Value take();

  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool value) override;
  void integer(std::int64_t value) override;
  void unsigned_integer(std::uint64_t value) override;
  void number(double value) override;
  void number32(float value) override;
  void string(std::string_view value) override;

 private:
  struct State;
  void put(Value&& v);
  State* state_;
};

// Emits a Value into a sink, objects in their sorted member order.
void emit(Sink& sink, const Value& value);

// A Value as compact or pretty text.
std::string to_text(const Value& value, Layout layout);

}  // namespace quorvel::json

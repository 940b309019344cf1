/*
 * Parses JSON text into nlohmann values, finds values and keys in the raw text, and writes values
 * back out. Parsing runs the library's SAX parser through a handler that can stop it at the
 * nesting limit or at a repeated key. The functions that look up positions walk the text again
 * without checking its syntax, so they need text that the parser accepts. For output, emit turns a
 * value into calls on a sink; TextWriter makes text of them, and ValueBuilder makes a value from
 * calls of the same kind. Such calls must nest properly, with one value after each key.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/num.hpp"

namespace quorvel::json {
namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len;
  // These bound the second byte alone, where overlong forms, surrogates and too large code points
  // show. ED A0 80, for example, would be the surrogate U+D800: ED lowers hi to 9F, A0 exceeds it,
  // and the answer is 0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// 1-based line and column of a byte offset.
std::string position(std::string_view text, std::size_t offset) {
  const auto [line, column] = line_column(text, offset);
  return fmt::format("line {}, column {}", line, column);
}

// Walks a text the parser accepted (so every value is well-formed).
class Walker {
 public:
  explicit Walker(std::string_view text) : t_(text) {}

  std::size_t at() const { return i_; }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  void take() { ++i_; }

  // A string starting at the quote: its decoded text; leaves `at` on the
  // closing quote.
  std::string string() {
    // A backslash moves on by two, so an escaped quote does not end the string. In "a\"b" the scan
    // goes from the backslash at 2 straight to b at 4 and stops on the quote at 5. Text without
    // escapes is copied as it stands; otherwise the library decodes the quoted piece as a document
    // of its own.
    const std::size_t open = i_++;
    bool escaped = false;
    while (i_ < t_.size() && t_[i_] != '"') i_ += (t_[i_] == '\\') ? (escaped = true, 2) : 1;
    const std::string_view raw = t_.substr(open, i_ - open + 1);
    if (!escaped) return std::string(raw.substr(1, raw.size() - 2));
    return Value::parse(raw).get<std::string>();
  }

  // Skips the value at `at` (after white space); its span.
  Span value() {
    space();
    Span s{i_, i_};
    const char c = peek();
    if (c == '"') {
      string();
      s.last = i_++;
    } else if (c == '{' || c == '[') {
      // Braces and brackets share one counter, which is enough because accepted text closes them
      // in the right order. Strings are skipped whole, so in ["]"] the inner bracket does not
      // count.
      int depth = 0;
      for (; i_ < t_.size(); ++i_) {
        const char d = t_[i_];
        if (d == '"') {
          string();
        } else if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          break;
        }
      }
      s.last = i_++;
    } else {
      while (i_ < t_.size() && std::string_view(",]} \t\n\r").find(t_[i_]) == std::string_view::npos) ++i_;
      // The span includes its last byte: for 12 at offset 0 with a comma behind it, the scan stops
      // at 2 and last is 1.
      s.last = i_ - 1;
    }
    return s;
  }

  // Inside an object, at its "{" or after a member: the next key, or
  // nothing at the closing brace (consumed). Leaves `at` on the value.
  std::optional<std::pair<std::string, std::size_t>> next_key() {
    space();
    if (peek() == '{' || peek() == ',') take();
    space();
    if (peek() == '}') {
      take();
      return std::nullopt;
    }
    std::string key = string();
    // The offset returned with the key is that of its closing quote. In {"ab":1} the key opens at
    // 1 and closes at 4, and the walker ends at 6, on the value.
    const std::size_t quote = i_++;
    space();
    take();  // the colon
    return std::make_pair(std::move(key), quote);
  }

  // Inside an array, at its "[" or after an element: whether an element
  // follows (else the closing bracket is consumed).
  bool next_element() {
    // After a true answer the caller must consume the element before asking again. With the walker
    // still on a nested "[", the next call would take that bracket for the outer array's own.
    space();
    if (peek() == '[' || peek() == ',') take();
    space();
    if (peek() == ']') {
      take();
      return false;
    }
    return true;
  }

  // Moves to the value at `path`; false when there is none.
  bool descend(const std::vector<Step>& path) {
    // Members and elements before the wanted one are skipped by value(). For the path "a", 1 in
    // {"a":[5,7]}, the key matches at once and leaves the walker on the "[" at 5; element 0 is
    // skipped, and the walker stops on the 7 at offset 8. Where a key is repeated, the first one
    // is taken.
    for (const Step& step : path) {
      space();
      if (const auto* key = std::get_if<std::string>(&step)) {
        if (peek() != '{') return false;
        for (;;) {
          auto member = next_key();
          if (!member) return false;
          if (member->first == *key) break;
          value();
        }
      } else {
        if (peek() != '[') return false;
        const std::size_t index = std::get<std::size_t>(step);
        for (std::size_t n = 0;; ++n) {
          if (!next_element()) return false;
          if (n == index) break;
          value();
        }
      }
    }
    space();
    return true;
  }

  // The first repeated key within the value at `at`, `path` being its path.
  std::optional<Repeat> repeat(std::vector<Step>& path) {
    space();
    if (peek() == '{') {
      std::unordered_set<std::string> seen;
      while (auto member = next_key()) {
        // The set belongs to one object, so the same key in two sibling objects is no repeat, and
        // decoded keys are compared, so an escaped spelling counts as the same. The path returned
        // is that of the enclosing object: {"a":{"b":1,"b":2}} gives the path "a", the key "b" and
        // the offset 14. On a find, path is not unwound.
        if (!seen.insert(member->first).second) return Repeat{path, member->first, member->second};
        path.emplace_back(member->first);
        if (auto found = repeat(path)) return found;
        path.pop_back();
      }
    } else if (peek() == '[') {
      for (std::size_t n = 0; next_element(); ++n) {
        path.emplace_back(n);
        if (auto found = repeat(path)) return found;
        path.pop_back();
      }
    } else {
      value();
    }
    return std::nullopt;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

// Offset of the bracket that opens level kMaxDepth + 1, outside strings.
std::size_t too_deep_offset(std::string_view text) {
  // The SAX callbacks carry no offset, so the depth is counted again over the raw text. The parser
  // has accepted what stands before the bracket in question, so this count, which does not match
  // bracket kinds, agrees with it.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// Builds the value like nlohmann's own DOM parser, but stops past the
// nesting limit (and, when asked, at a repeated key) and keeps the library's
// error text instead of throwing.
class DepthLimitedSax {
 public:
  DepthLimitedSax(Value& root, DuplicateKeys duplicates)
      : dom_(root, false), refuse_duplicates_(duplicates == DuplicateKeys::refuse) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  // Only "-0" gives a signed integer that is not negative: it is zero, and
  // reads wherever an unsigned one does.
  bool number_integer(Value::number_integer_t v) {
    return v == 0 ? dom_.number_unsigned(0) : dom_.number_integer(v);
  }
  bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Value::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& v) {
    // The last set is that of the object now open. Returning false stops the parser, and
    // duplicate_ later tells this stop from a syntax error.
    if (refuse_duplicates_ && !keys_.back().insert(v).second) {
      duplicate_ = v;
      return false;
    }
    return dom_.key(v);
  }
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (refuse_duplicates_) keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool end_object() {
    --depth_;
    if (refuse_duplicates_) keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { --depth_; return dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = error_.find("] "); !error_.empty() && error_[0] == '[' && pos != std::string::npos) {
      error_.erase(0, pos + 2);
    }
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& duplicate() const { return duplicate_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool refuse_duplicates_;
  // The keys seen so far in each open object, innermost last.
  std::vector<std::unordered_set<std::string>> keys_;
  // Optional, not an empty string for "none", because the empty key can be repeated too, as in
  // {"":1,"":2}.
  std::optional<std::string> duplicate_;
  std::string error_;
};

// The exponent is the power of ten of the first digit. From -5 to 15 the number is written out in
// full; beyond that it takes the form with an exponent, so 1e16 gives "1e+16", and the digits 15
// with exponent -7 give "1.5e-7". JSON has no NaN or infinity, hence the null. As a template it
// passes a float on as a float, without widening it first.
template <class F>
std::string format_floating(F value) {
  if (!std::isfinite(value)) return "null";
  const num::Shortest d = num::shortest(value);
  if (d.exponent >= -5 && d.exponent <= 15) {
    std::string out = num::positional(d);
    if (out.find('.') == std::string::npos) out += ".0";  // a whole value keeps its point
    return out;
  }
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  out += std::to_string(std::abs(d.exponent));
  return out;
}

}  // namespace

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

std::optional<Span> locate(std::string_view text, const std::vector<Step>& path) {
  Walker w(text);
  if (!w.descend(path)) return std::nullopt;
  return w.value();
}

std::vector<std::pair<std::string, std::size_t>> keys_at(std::string_view text, const std::vector<Step>& path) {
  Walker w(text);
  std::vector<std::pair<std::string, std::size_t>> out;
  // A path that leads nowhere, a value that is no object and an empty object give the same empty
  // list. A repeated key is listed each time it occurs, in the order of the text.
  if (!w.descend(path) || w.peek() != '{') return out;
  while (auto member = w.next_key()) {
    out.push_back(std::move(*member));
    w.value();
  }
  return out;
}

std::optional<Repeat> first_repeat(std::string_view text) {
  Walker w(text);
  std::vector<Step> path;
  return w.repeat(path);
}

bool valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

result::Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // The library would skip a byte-order mark silently, so it is refused before the parser sees the
  // text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return result::Error(
        "parse error at line 1, column 1: syntax error while parsing value - "
        "a byte-order mark is not allowed");
  }
  Value root;
  DepthLimitedSax sax(root, options.duplicate_keys);
  // The last two arguments demand that nothing but white space follows the value, and make
  // comments an error.
  const bool ok = Value::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true, false);
  // The handler's own stops are looked at before ok: they make sax_parse fail without a call to
  // parse_error, so there is no error text to report for them.
  if (sax.too_deep()) {
    return result::Error(fmt::format("parse error at {}: nesting deeper than {} levels",
                                     position(text, too_deep_offset(text)), kMaxDepth));
  }
  if (sax.duplicate()) return result::Error(fmt::format("duplicate field `{}`", *sax.duplicate()));
  if (!ok) return result::Error(sax.error().empty() ? "parse error" : sax.error());
  // The library's reader takes a NUL byte for the end of the input, so the
  // bytes behind one were never read. A NUL cannot stand inside a value (a
  // string refuses every control byte), so the first one is trailing data.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return result::Error(fmt::format(
        "parse error at {}: syntax error while parsing value - unexpected NUL byte; expected end of input",
        position(text, nul)));
  }
  return root;
}

std::string format_double(double value) { return format_floating(value); }
std::string format_float(float value) { return format_floating(value); }

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes that go out as they are
  // Copies the pending run in one piece before an escape is written. For a"b the quote at 1
  // flushes the a, the escape follows, plain moves to 2, and the final flush brings the b.
  const auto flush = [&](std::size_t i) {
    out.append(text.data() + plain, i - plain);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(text, i);
      if (n != 0) {
        i += n;
        continue;
      }
      flush(i);
      out += "\xEF\xBF\xBD";  // a stray byte would make the document unreadable
      // Just one byte is replaced at a time: a text ending in the cut-off sequence E2 82 gets two
      // replacement characters.
      plain = ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
    plain = ++i;
  }
  flush(text.size());
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

bool same(const Value& a, const Value& b) {
  // The kinds are compared first because nlohmann's own == converts between numbers: it calls the
  // integer 1 and the float 1.0 equal, while here they differ.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      // With equal sizes, finding each key of a in b shows that both hold the same keys, in
      // whatever order.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !same(it.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;  // one kind: nlohmann compares like with like
  }
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", format_double(value.get<double>()));
    // Quoting escapes line breaks and other control characters, so a string from the input cannot
    // break up the message.
    case Value::value_t::string: return "string " + quote(value.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

result::Error invalid_type(const Value& found, std::string_view expected) {
  return result::Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

result::Error invalid_value(const Value& found, std::string_view expected) {
  return result::Error(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

result::Error invalid_length(std::size_t length, std::string_view expected) {
  return result::Error(fmt::format("invalid length {}, expected {}", length, expected));
}

// ---- TextWriter

void TextWriter::newline_indent(std::size_t depth) {
  if (!pretty_) return;
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void TextWriter::before_value() {
  // The comma and the indentation were written with the key, so its value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  // The last flag is true until the open container gets its first entry. In a pretty [1,2] the 1
  // finds it true and writes no comma, then clears it; the 2 finds it false and writes the comma
  // before its new line.
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  newline_indent(empty_.size());
}

void TextWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  empty_.push_back(true);
}

void TextWriter::close(char bracket) {
  // An empty container closes right behind its opening bracket, as in []. Otherwise the
  // indentation is taken after the pop, which lines the bracket up with the level that holds the
  // container. There must be an open container to close.
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty) newline_indent(empty_.size());
  out_ += bracket;
}

void TextWriter::begin_object() { open('{'); }
void TextWriter::end_object() { close('}'); }
void TextWriter::begin_array() { open('['); }
void TextWriter::end_array() { close(']'); }

void TextWriter::key(std::string_view name) {
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  newline_indent(empty_.size());
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void TextWriter::null() { before_value(); out_ += "null"; }
void TextWriter::boolean(bool value) { before_value(); out_ += value ? "true" : "false"; }
void TextWriter::integer(std::int64_t value) { before_value(); out_ += std::to_string(value); }
void TextWriter::unsigned_integer(std::uint64_t value) { before_value(); out_ += std::to_string(value); }
void TextWriter::number(double value) { before_value(); out_ += format_double(value); }
void TextWriter::number32(float value) { before_value(); out_ += format_float(value); }
void TextWriter::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

// ---- ValueBuilder

struct ValueBuilder::State {
  Value root;
  // The open containers, outermost first, as pointers into root. They stay valid because just the
  // innermost one grows: an outer array gets no new element, and so does not move its contents,
  // while a container inside it is open.
  std::vector<Value*> stack;
  std::string pending_key;
};

ValueBuilder::ValueBuilder() : state_(new State) {}
ValueBuilder::~ValueBuilder() { delete state_; }

Value ValueBuilder::take() { return std::move(state_->root); }

void ValueBuilder::put(Value&& v) {
  auto& st = *state_;
  // With nothing open the value becomes the root, and one put after the root is complete replaces
  // it. An array or object is pushed as soon as it stands in its place, so that the next calls
  // fill it there.
  if (st.stack.empty()) {
    st.root = std::move(v);
    if (st.root.is_structured()) st.stack.push_back(&st.root);
    return;
  }
  Value& top = *st.stack.back();
  Value* slot;
  if (top.is_array()) {
    top.push_back(std::move(v));
    slot = &top.back();
  } else {
    // A key given twice in one object keeps the later value.
    slot = &(top[st.pending_key] = std::move(v));
  }
  if (slot->is_structured()) st.stack.push_back(slot);
}

void ValueBuilder::begin_object() { put(Value::object()); }
void ValueBuilder::begin_array() { put(Value::array()); }
void ValueBuilder::end_object() { state_->stack.pop_back(); }
void ValueBuilder::end_array() { state_->stack.pop_back(); }
void ValueBuilder::key(std::string_view name) { state_->pending_key.assign(name); }
void ValueBuilder::null() { put(Value()); }
void ValueBuilder::boolean(bool value) { put(Value(value)); }
void ValueBuilder::integer(std::int64_t value) { put(Value(value)); }
void ValueBuilder::unsigned_integer(std::uint64_t value) { put(Value(value)); }
// NaN and infinity become null, matching what TextWriter writes for them.
void ValueBuilder::number(double value) { put(std::isfinite(value) ? Value(value) : Value()); }
// Widening is exact but changes the shortest digits: 0.1 as a float becomes a double that prints
// as 0.10000000149011612, whereas TextWriter formats the float itself.
void ValueBuilder::number32(float value) { number(static_cast<double>(value)); }
void ValueBuilder::string(std::string_view value) { put(Value(std::string(value))); }

// ---- Value to sink and text

void emit(Sink& sink, const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean: sink.boolean(value.get<bool>()); break;
    case Value::value_t::number_integer: sink.integer(value.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: sink.unsigned_integer(value.get<std::uint64_t>()); break;
    case Value::value_t::number_float: sink.number(value.get<double>()); break;
    case Value::value_t::string: sink.string(value.get_ref<const std::string&>()); break;
    case Value::value_t::array:
      sink.begin_array();
      for (const auto& element : value) emit(sink, element);
      sink.end_array();
      break;
    case Value::value_t::object:
      sink.begin_object();
      for (const auto& [k, v] : value.items()) {
        sink.key(k);
        emit(sink, v);
      }
      sink.end_object();
      break;
    // Null lands here together with kinds that JSON text cannot express, such as binary.
    default: sink.null(); break;
  }
}

std::string to_text(const Value& value, Layout layout) {
  TextWriter writer(layout);
  emit(writer, value);
  return std::move(writer).text();
}

// ---- NonFiniteFinder

void NonFiniteFinder::number(double v) { check(std::isfinite(v)); }
void NonFiniteFinder::number32(float v) { check(std::isfinite(v)); }

// Joins keys and array indexes with dots, outermost first: the key a, the index 2 and the key b
// give "a.2.b".
std::string NonFiniteFinder::path() const {
  std::string out;
  for (const auto& l : stack_) {
    if (!out.empty()) out += '.';
    out += l.array ? std::to_string(l.index) : l.key;
  }
  return out;
}

void NonFiniteFinder::check(bool finite) {
  // The first path found is kept and later ones do not overwrite it. The call to next follows
  // whether or not the number was finite.
  if (!finite && first_.empty()) first_ = path();
  next();
}

result::Error not_finite(std::string_view key) { return result::Error(fmt::format("{} must be a finite number", key)); }

}  // namespace quorvel::json

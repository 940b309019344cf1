/*
 * Groups route rows by the shape of their pattern, then resolves a method and path against the
 * groups. The constructor expands channel forms into rows of their own before it records any
 * index, so `routes_` must keep its order afterwards. A match picks the best pattern by path alone
 * and then a row by method, which is how it tells an unknown path from a wrong method. The route
 * it returns points into this router, which must outlive it.
 */
#include "web/router.hpp"

#include <algorithm>

#include "auth/auth_header.hpp"
#include "base/json.hpp"

namespace quorvel::web {

namespace {

// "/a/b" gives "a", "b"; "/" gives one empty segment.
std::vector<std::string_view> split(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // A trailing slash yields a last empty segment, so "/a/" does not match the pattern "/a".
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

std::vector<Router::Segment> Router::parse(std::string_view pattern) {
  std::vector<Segment> out;
  for (std::string_view piece : split(pattern)) {
    if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') {
      out.push_back(Segment{true, std::string(piece.substr(1, piece.size() - 2))});
    } else {
      out.push_back(Segment{false, std::string(piece)});
    }
  }
  return out;
}

bool Router::same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Names are ignored: "/users/{id}" and "/users/{name}" have one shape.
    if (a[i].named != b[i].named || (!a[i].named && a[i].text != b[i].text)) return false;
  }
  return true;
}

Router::Router(Routes routes) {
  for (Route& row : routes) {
    if (row.channel_form) {
      // Copied before `row` is moved from below.
      Route scoped = row;
      scoped.pattern = channel_pattern(row.pattern);
      scoped.channel_form = false;
      row.channel_form = false;
      routes_.push_back(std::move(row));
      routes_.push_back(std::move(scoped));
    } else {
      routes_.push_back(std::move(row));
    }
  }
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    auto segments = parse(routes_[i].pattern);
    auto it = std::find_if(patterns_.begin(), patterns_.end(),
                           [&](const Pattern& p) { return same_shape(p.segments, segments); });
    if (it == patterns_.end()) {
      patterns_.push_back(Pattern{std::move(segments), {i}});
      continue;
    }
    const bool hidden = std::any_of(it->rows.begin(), it->rows.end(),
                                    [&](std::size_t other) { return routes_[other].method == routes_[i].method; });
    // A hidden row stays in `routes_` but joins no pattern, so match cannot reach it.
    if (hidden) {
      conflicts_.push_back(std::string(method_word(routes_[i].method)) + " " + routes_[i].pattern);
      continue;
    }
    it->rows.push_back(i);
  }
}

Router::Match Router::match(Method method, std::string_view path) const {
  const auto pieces = split(path);
  const Pattern* best = nullptr;
  for (const Pattern& p : patterns_) {
    if (p.segments.size() != pieces.size()) continue;
    bool fits = true;
    for (std::size_t i = 0; i < pieces.size() && fits; ++i) {
      const Segment& s = p.segments[i];
      // Literals are compared with the path as sent, before decoding; a named segment refuses
      // empty text.
      fits = s.named ? !pieces[i].empty() : s.text == pieces[i];
    }
    if (!fits) continue;
    if (best != nullptr) {
      // The first place where the two differ in kind decides: literal wins.
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Two fitting patterns must differ in kind somewhere, since equal shapes were merged. For
        // "/a/b/c", "/a/b/{y}" beats "/a/{x}/c" at the second segment.
        if (best->segments[i].named == p.segments[i].named) continue;
        if (!p.segments[i].named) best = &p;
        break;
      }
    } else {
      best = &p;
    }
  }
  if (best == nullptr) return NotFound{};

  // The method never reopens the choice of pattern: a POST to "/a/b" is not allowed if that
  // pattern has only GET, even when "/a/{x}" takes POST.
  const Route* row = nullptr;
  for (std::size_t i : best->rows) {
    if (routes_[i].method == method) row = &routes_[i];
  }
  // Reached only without a HEAD row, so an explicit one takes precedence over GET.
  if (row == nullptr && method == Method::head) {
    for (std::size_t i : best->rows) {
      if (routes_[i].method == Method::get) row = &routes_[i];
    }
  }
  if (row == nullptr) {
    NotAllowed out;
    for (std::size_t i : best->rows) {
      out.allowed.push_back(routes_[i].method);
      if (routes_[i].method == Method::get) out.allowed.push_back(Method::head);
    }
    std::sort(out.allowed.begin(), out.allowed.end());
    // Drops the second HEAD when a pattern has both GET and HEAD rows; unique needs the sorted
    // order.
    out.allowed.erase(std::unique(out.allowed.begin(), out.allowed.end()), out.allowed.end());
    return out;
  }

  Found found{row, {}, true};
  // The shared pattern carries the names of its first row, which may differ from this row's.
  const auto own = parse(row->pattern);  // this row's names
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (!own[i].named) continue;
    // Decoding after the split keeps an encoded slash inside its segment.
    std::string bytes = auth::percent_bytes(pieces[i]);
    if (!json::valid_utf8(bytes)) found.segments_ok = false;
    found.segments[own[i].text] = std::move(bytes);
  }
  return found;
}

}  // namespace quorvel::web

// The route table compiled for matching: a request's method and path to
// its row and decoded segments. A literal segment wins over a named one at
// the first place where two matching patterns differ; HEAD is answered by a
// pattern's GET row; a path some pattern matches but not with this method is
// "not allowed".
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/route.hpp"

namespace quorvel::web {

class Router {
 public:
  // Each row's channel form is added beside it. Of two rows with one method
  // and one pattern shape the first serves; `conflicts` names the others.
  explicit Router(Routes routes);

  struct Found {
    const Route* route = nullptr;
    std::map<std::string, std::string, std::less<>> segments;  // decoded
    bool segments_ok = true;  // false when a segment is not UTF-8 once decoded
  };
  struct NotFound {};
  struct NotAllowed {
    std::vector<Method> allowed;  // in the order of Method
  };
  using Match = std::variant<Found, NotFound, NotAllowed>;

  // `path` as sent, without the query.
  Match match(Method method, std::string_view path) const;

  // The combinations of method and path the table serves.
  std::size_t size() const { return routes_.size(); }
  const Routes& routes() const { return routes_; }
  // "POST /api/users/{id}" for each row that another row of its method and
  // shape hides: a fault of the table.
  const std::vector<std::string>& conflicts() const { return conflicts_; }

 private:
  struct Segment {
    bool named = false;
    std::string text;  // the literal, or the segment's name
  };
  struct Pattern {
    std::vector<Segment> segments;
    std::vector<std::size_t> rows;  // into routes_
  };

  static std::vector<Segment> parse(std::string_view pattern);
  static bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b);

  Routes routes_;
  std::vector<Pattern> patterns_;
  std::vector<std::string> conflicts_;
};

}  // namespace quorvel::web

/*
 * Serves the two built-in pages through one shared HTML reply; the main page is unguarded, so it
 * loads before sign-in, while the panel needs the operator_ group.
 */
#include "web/pages.hpp"

#include "web/routes.hpp"

namespace quorvel::web {

namespace {

Reply page(std::string_view text) {
  Reply r;
  r.content_type = std::string(kHtmlType);
  r.constant = text;
  return r;
}

}  // namespace

Reply index() { return page(kIndexPage); }
Reply panel() { return page(kPanelPage); }

Routes page_routes() {
  return {
      {Method::get, "/", Group::unguarded, [](const Request&) { return index(); }},
      {Method::get, "/panel", Group::operator_, [](const Request&) { return panel(); }},
  };
}

}  // namespace quorvel::web

// The two pages the server carries inside the program, made from
// assets/index.html and assets/panel.html at build time, and their routes.
#pragma once

#include <string_view>

#include "web/reply.hpp"
#include "web/route.hpp"

namespace quorvel::web {

// The main web page and the touch panel page, byte for byte.
extern const std::string_view kIndexPage;
extern const std::string_view kPanelPage;

// GET /: 200 "text/html; charset=utf-8" with the main page.
Reply index();
// GET /panel: the same with the touch panel page.
Reply panel();

}  // namespace quorvel::web

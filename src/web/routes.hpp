// The system's route table: each group's rows come from its own file, and
// `routes` joins them. A new group declares its function here and adds one
// line to `routes`.
#pragma once

#include "web/route.hpp"

namespace quorvel::web {

Routes page_routes();     // pages.cpp: the main page and the touch panel page
Routes session_routes();  // login.cpp: sign-in, sign-out and the caller's description
Routes clip_routes();     // clip_routes.cpp: the dump clip list, download and deletion
Routes audit_routes();    // audit_routes.cpp: the audit query
Routes preview_routes();  // preview_routes.cpp: the MJPEG previews

// Every row, in the order of the groups above.
Routes routes();

}  // namespace quorvel::web

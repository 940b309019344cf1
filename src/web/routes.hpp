// The system's route table: each group's rows come from its own file, and
// `routes` joins them. A new group declares its function here and adds one
// line to `routes`.
#pragma once

#include "web/route.hpp"

namespace quorvel::web {

Routes page_routes();     // pages.cpp: the main page and the touch panel page
Routes session_routes();  // login.cpp: sign-in, sign-out and the caller's description
Routes channel_routes();  // channel_routes.cpp: operating channels (blocks, delay, lock, cues, data, settings, list)
Routes account_routes();  // account_routes.cpp: users, API clients, tokens, the OIDC stub
Routes config_routes();   // config_routes.cpp: the configuration, its history, backups and reset
Routes status_routes();   // status_routes.cpp: the status documents the pages poll
Routes sync_routes();     // sync_route.cpp: the primary's end of configuration sync
Routes clip_routes();     // clip_routes.cpp: the dump clip list, download and deletion
Routes audit_routes();    // audit_routes.cpp: the audit query
Routes preview_routes();  // preview_routes.cpp: the MJPEG previews
Routes action_routes();   // action_routes.cpp: alarm actions, test sends, redundancy actions, block switches, reset, watchdog test

// Every row, in the order of the groups above.
Routes routes();

}  // namespace quorvel::web

// The configuration endpoints: the document read and replaced as its view,
// the history and its restores, the backup download and upload, and the
// factory reset. The controller's operations validate, save and audit.
#pragma once

#include <string_view>

#include "auth/auth.hpp"
#include "base/json.hpp"
#include "control/controller.hpp"
#include "web/config_api.hpp"
#include "web/reply.hpp"

namespace quorvel::web {

// GET /api/config: the view, in the record's key order.
Reply get_config(controller::Controller& controller);
// PUT /api/config: the whole document; masked credentials keep their live
// values and the accounts stay as they are.
Reply put_config(controller::Controller& controller, const auth::Principal& caller, json::Value body);
// GET /api/config/history: {"dir", "entries"} newest first.
Reply config_history(controller::Controller& controller);
// POST /api/config/restore/{id}.
Reply config_restore(controller::Controller& controller, const auth::Principal& caller, std::string_view id);
// GET /api/config/backup: the whole document as an attachment.
Reply config_backup(controller::Controller& controller);
// POST /api/config/restore: an uploaded backup file.
Reply config_restore_backup(controller::Controller& controller, const auth::Principal& caller, const ActorQ& query,
                            std::string_view body);
// POST /api/config/reset: factory defaults.
Reply config_reset(controller::Controller& controller, const auth::Principal& caller, const ActorQ& query);

}  // namespace quorvel::web

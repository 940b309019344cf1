// The configuration endpoints: the document read and replaced through its
// view, the history and its restores, the backup download and upload, and
// the factory reset. The controller's operations validate, save and audit.
#pragma once

#include "web/reply.hpp"
#include "web/route.hpp"

namespace quorvel::web {

// GET /api/config: the view, in the record's key order.
Reply get_config(const Request& request);
// PUT /api/config: the whole document; masked credentials keep their live
// values and the accounts stay as they are.
Reply put_config(const Request& request);
// GET /api/config/history: {"dir","entries"}, newest first.
Reply config_history(const Request& request);
// POST /api/config/restore/{id}: {"config": view, "ok": true}.
Reply config_restore(const Request& request);
// GET /api/config/backup: the whole document as an attachment, not cached.
Reply config_backup(const Request& request);
// POST /api/config/restore?keep_local=: an uploaded backup file.
Reply config_restore_backup(const Request& request);
// POST /api/config/reset?keep_local=: factory defaults.
Reply config_reset(const Request& request);

}  // namespace quorvel::web

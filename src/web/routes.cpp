/*
 * Joins every group's rows into one table. Order matters: where two rows share method and shape,
 * the router serves the earlier.
 */
#include "web/routes.hpp"

#include <initializer_list>

namespace quorvel::web {

Routes routes() {
  Routes all;
  for (Routes group : {page_routes(), session_routes(), channel_routes(), account_routes(), config_routes(),
                       status_routes(), sync_routes(), clip_routes(), audit_routes(), preview_routes(),
                       action_routes()}) {
    for (Route& row : group) all.push_back(std::move(row));
  }
  return all;
}

}  // namespace quorvel::web

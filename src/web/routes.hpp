// The system's route table: each group's rows come from its own file, and
// `routes` joins them. A new group declares its function here and adds one
// line to `routes`.
#pragma once

#include "web/route.hpp"

namespace quorvel::web {

Routes page_routes();     // pages.cpp: the main page and the touch panel page

// Every row, in the order of the groups above.
Routes routes();

}  // namespace quorvel::web

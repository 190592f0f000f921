// The team service's route table under /api/team/ over a team state. Built once per team
// server start; the table is immutable afterwards.
#pragma once

#include "http/router.hpp"
#include "server/team/team_state.hpp"

namespace velmor::server::team {

http::Router team_routes(TeamState state);

}  // namespace velmor::server::team

#include "server/team/team_routes.hpp"

namespace velmor::server::team {

// The peer and local-interface routes arrive with the team collaboration modules; until then the
// team server answers every path with 404.
http::Router team_routes(TeamState state) { return http::Router().with_state(std::move(state)); }

}  // namespace velmor::server::team

// Team administration tasks that run beside the team server. Safe from any thread.
#pragma once

#include "server/team/team_state.hpp"

namespace velmor::server::team::admin {

// Starts the background probe of the authority peers (at once, then every 15 s); no handle is
// kept. Without authority peers in this build it starts nothing.
void spawn_authority_peer_probe_loop(TeamState state);

}  // namespace velmor::server::team::admin

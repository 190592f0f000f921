/*
 * The probe loop has an empty body, so a call returns at once and starts nothing.
 */
#include "server/team/admin.hpp"

namespace velmor::server::team::admin {

void spawn_authority_peer_probe_loop(TeamState) {}

}  // namespace velmor::server::team::admin

// Team file transfer housekeeping. Safe from any thread; blocking.
#pragma once

namespace velmor::server::team::transfer {

// Deletes the expired files of the team_transfers cache; failures are not reported. The cache
// and its expiry come with the file transfer module; until then there is nothing to clean.
void cleanup_expired_cache_on_startup();

}  // namespace velmor::server::team::transfer

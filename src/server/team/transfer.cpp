/*
 * The startup cleanup has an empty body: a call deletes nothing.
 */
#include "server/team/transfer.hpp"

namespace velmor::server::team::transfer {

void cleanup_expired_cache_on_startup() {}

}  // namespace velmor::server::team::transfer

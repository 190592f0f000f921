// The client configuration revision: a per-organisation counter in velmor_client_config_revisions
// that goes up by one with every change to the organisation's server-side configuration.
//
// The first two functions run the raise on the caller's own transaction or connection and let the
// PostgreSQL client's exception through. The best-effort one runs it through the operation runner
// and only logs a failure. All of them block: call them on the blocking pool. Thread-safe; the
// database serialises concurrent raises for one organisation.
#pragma once

#include <string_view>

#include <pqxx/connection>
#include <pqxx/transaction_base>

#include "server/persistence.hpp"

namespace velmor::server::client_config {

// Inside the caller's transaction: it takes effect when, and only if, the caller commits.
void bump_client_config_revision_tx(pqxx::transaction_base& tx, std::string_view org_id);
// On the caller's connection, committed at once. The connection must have no open transaction.
void bump_client_config_revision_client(pqxx::connection& conn, std::string_view org_id);
// Without a PostgreSQL configuration does nothing; any failure becomes a warning. Never throws.
void bump_client_config_revision_best_effort(std::string_view org_id);
void bump_client_config_revision_best_effort(const persistence::ServerPersistence& settings, std::string_view org_id);

}  // namespace velmor::server::client_config

/*
 * Raises an organisation's configuration revision with a single SQL statement, shared by all entry
 * points. They differ in who owns the transaction and what happens to an error: the first two
 * leave exceptions to the caller, the best-effort pair logs them.
 */
#include "server/client_config.hpp"

#include <exception>
#include <string>

#include <pqxx/nontransaction>

namespace velmor::server::client_config {
namespace {

// The first raise inserts revision 1 and later ones add 1 to the stored row, so no separate read
// can lose a concurrent raise. The id travels as text and is cast to uuid by the server; a
// malformed id makes the statement fail.
const std::string BUMP_REVISION_SQL =
    "INSERT INTO velmor_client_config_revisions (org_id, revision, updated_at) "
    "VALUES ($1::text::uuid, 1, now()) "
    "ON CONFLICT (org_id) "
    "DO UPDATE SET "
    "revision = velmor_client_config_revisions.revision + 1, "
    "updated_at = now()";

}  // namespace

void bump_client_config_revision_tx(pqxx::transaction_base& tx, std::string_view org_id) {
    tx.exec_params(BUMP_REVISION_SQL, std::string(org_id));
}

void bump_client_config_revision_client(pqxx::connection& conn, std::string_view org_id) {
    // A nontransaction opens no transaction block, so the statement takes effect by itself without
    // a commit call.
    pqxx::nontransaction statement(conn);
    statement.exec_params(BUMP_REVISION_SQL, std::string(org_id));
}

void bump_client_config_revision_best_effort(const persistence::ServerPersistence& settings,
                                             std::string_view org_id) {
    auto config = settings.postgres_config();
    if (!config) return;
    try {
        persistence::run_postgres_operation(*config, "velmor_client_config_revision", "client_config_revision",
                                            [id = std::string(org_id)](pqxx::connection& conn) {
                                                bump_client_config_revision_client(conn, id);
                                            });
    } catch (const std::exception& e) {
        persistence::detail::log_warning("velmor_client_config_revision", "failed to bump client config revision",
                                         {{"error", e.what()}});
    }
}

void bump_client_config_revision_best_effort(std::string_view org_id) {
    bump_client_config_revision_best_effort(persistence::server_persistence(), org_id);
}

}  // namespace velmor::server::client_config

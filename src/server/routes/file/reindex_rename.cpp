/*
 * Moves one file by copying it, checking digests and renaming the copy, instead of renaming the
 * file directly. Control runs straight down, and each failure returns an error before the source
 * is removed, so a failed call leaves the original in place. The name handed back can differ from
 * the one asked for, so callers have to report the returned one.
 */
#include "server/routes/file/reindex_rename.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/routes/file/reindex_common.hpp"
#include "server/routes/file/shot_names.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::file {

namespace {
namespace fs = std::filesystem;
using reindex_common::debug_digest;
using reindex_common::debug_quoted;

SingleRenameResult done(const fs::path& final_path) { return {reindex_common::file_name_lossy(final_path), {}}; }
SingleRenameResult failed(std::string error) { return {std::nullopt, std::move(error)}; }
}  // namespace

SingleRenameResult rename_single_file_v2(const fs::path& source, const fs::path& target, const fs::path& staging_dir) {
    // Without this return, a source that is its own target would match itself below and be removed
    // as a duplicate.
    if (utils::storage::same_path(source, target)) return done(target);

    // The later fs::rename can't cross file systems, so the staging directory has to share one
    // with the target.
    const fs::path staging =
        staging_dir / fmt::format("{}{}_{}.tmp", REINDEX_PREFIX, reindex_common::utc_nanos(), reindex_common::uuid_simple());
    SPDLOG_DEBUG("[Velmor] rename_single_file_v2: {} -> {} (via {})", debug_quoted(source), debug_quoted(target),
                 debug_quoted(staging));

    std::error_code ec;
    fs::copy_file(source, staging, fs::copy_options::overwrite_existing, ec);
    if (ec) return failed(fmt::format("Copy to temp failed: {}", ec.message()));

    const auto source_digest = file_hash(source);
    const auto copy_digest = file_hash(staging);
    // Two absent digests would compare equal, so the source digest is tested for a value first.
    if (!source_digest || source_digest != copy_digest) {
        fs::remove(staging, ec);
        return failed(fmt::format("Copy verification failed: hash mismatch (old={}, temp={})", debug_digest(source_digest),
                                  debug_digest(copy_digest)));
    }

    fs::path final_path = target;
    if (reindex_common::metadata_readable(final_path)) {
        // The copy's digest is known to hold a value here, so a target without a digest doesn't
        // count as a duplicate.
        if (file_hash(final_path) == copy_digest) {
            fs::remove(staging, ec);
            fs::remove(source, ec);
            SPDLOG_INFO("[Velmor] Target exists with same content, removed duplicate: {}", debug_quoted(final_path));
            return done(final_path);
        }
        final_path = generate_unique_filename(target);
        SPDLOG_WARN("[Velmor] Target exists with different content, using unique name: {}", debug_quoted(final_path));
    }

    fs::rename(staging, final_path, ec);
    if (ec) {
        SPDLOG_ERROR("[Velmor] CRITICAL: Rename to final failed: {} (temp at {})", ec.message(), debug_quoted(staging));
        return failed(fmt::format("Rename to final failed: {}", ec.message()));
    }
    reindex_common::pause_point("rename.after_final");

    const auto final_digest = file_hash(final_path);
    // On a mismatch neither file is removed: the source and the renamed copy both stay on disk.
    if (final_digest != source_digest) {
        SPDLOG_ERROR("[Velmor] CRITICAL: Final file hash mismatch after rename! Preserving original. final={}, old={}",
                     debug_digest(final_digest), debug_digest(source_digest));
        return failed("Final file hash verification failed after rename");
    }

    // A source that can't be deleted leaves the content under two names. That still counts as
    // success, because the final name has just been verified.
    fs::remove(source, ec);
    if (ec) SPDLOG_WARN("[Velmor] Failed to delete original after successful rename: {} (non-fatal)", ec.message());
    SPDLOG_DEBUG("[Velmor] rename_single_file_v2 complete: {}", debug_quoted(final_path));
    return done(final_path);
}

}  // namespace velmor::server::routes::file

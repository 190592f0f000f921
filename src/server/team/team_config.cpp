/*
 * Supplies the starting team configuration and creates the two team folders under the data
 * directory. Both folder helpers go through ensure_dir, which turns a failed creation into an
 * exception carrying the path.
 */
#include "server/team/team_config.hpp"

#include <unistd.h>

#include <system_error>

#include "server/utils/storage.hpp"

namespace velmor::server::team {
namespace fs = std::filesystem;

namespace {

std::string device_name() {
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname
    // truncates it without writing a terminator.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Velmor Studio";
    std::string name(buf);
    return utils::storage::is_valid_utf8(name) ? name : "Velmor Studio";
}

fs::path ensure_dir(const fs::path& dir) {
    std::error_code ec;
    // A folder that already exists is no error, so repeated calls are harmless.
    fs::create_directories(dir, ec);
    if (ec) throw std::system_error(ec, dir.string());
    return dir;
}

}  // namespace

TeamConfig TeamConfig::defaults() {
    TeamConfig c;
    c.local_name = device_name();
    return c;
}

fs::path TeamConfig::ensure_team_received_dir(const fs::path& data_dir) { return ensure_dir(data_dir / "team_received"); }

fs::path TeamConfig::ensure_transfer_cache_dir(const fs::path& data_dir) { return ensure_dir(data_dir / "team_transfers"); }

}  // namespace velmor::server::team

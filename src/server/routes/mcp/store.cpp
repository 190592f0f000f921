/*
 * Publishes the port, process id and version of the running backend in a small JSON file and takes
 * it away again. Writing goes through a temporary file in the same folder followed by a rename;
 * removal first reads the file back and compares the process id, so a second instance that has
 * since replaced the record keeps it. Write failures throw with the path in the message, whereas
 * removal reports nothing.
 */
#include "server/routes/mcp/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "server/mod.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::mcp::store {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The file is private from its first byte: created 0600 under a temporary name, then renamed, so
// a reader never sees it half written or with wider permissions.
void save_private_text(const fs::path& path, std::string_view text) {
    // The temporary file sits in the target's own folder because rename cannot cross file systems;
    // the process id keeps two processes from writing to the same one.
    const fs::path temp = path.parent_path() / fmt::format(".runtime.json.{}.tmp", ::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno(temp.string());
    ::fchmod(fd, 0600);
    std::size_t written = 0;
    // write may take only part of the text, so the loop goes on from the count reached; a call
    // interrupted by a signal is repeated.
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close and unlink can change errno, so it is saved first.
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw std::system_error(err, std::generic_category(), temp.string());
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), temp.string());
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), path.string());
    }
}

}  // namespace

fs::path runtime_file_path(const fs::path& data_dir) { return data_dir / "mcp" / "runtime.json"; }

void write_runtime_file(const fs::path& data_dir, std::uint16_t port) {
    const fs::path folder = data_dir / "mcp";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::system_error(ec, folder.string());
    // Replacing the mode also narrows a folder that already existed with wider permissions.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) throw std::system_error(ec, folder.string());
    McpRuntimeFile record{port, static_cast<std::uint32_t>(::getpid()), std::string(APP_VERSION)};
    save_private_text(runtime_file_path(data_dir), json::write_pretty(record));
}

void remove_runtime_file(const fs::path& data_dir) noexcept {
    const fs::path path = runtime_file_path(data_dir);
    auto record = utils::storage::load_json<McpRuntimeFile>(path);
    if (!record || record->pid != static_cast<std::uint32_t>(::getpid())) return;
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace velmor::server::routes::mcp::store

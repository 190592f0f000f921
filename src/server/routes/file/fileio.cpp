/*
 * Puts new content under a file's final name in one step, once it is complete. Callers hand
 * through_temp two actions: one fills a temporary name in the target's folder, the other publishes
 * it by rename or by hard link. The one shortcut is link_exclusive, which links the staged file
 * directly and takes the temporary route only across file systems. System failures travel as
 * exceptions, while a taken name in the exclusive variants is an ordinary false.
 */
#include "server/routes/file/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

namespace velmor::server::routes::file {
namespace {

std::atomic<std::uint64_t> TEMP_COUNTER{0};

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void write_new(const fs::path& path, std::string_view bytes) {
    // O_EXCL refuses a name that already exists, so two writers can never fill the same temporary
    // file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("create");
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            // close may change errno, and fail builds its exception from it.
            errno = saved;
            fail("write");
        }
        // A write may be short: of 10000 bytes with 4096 taken, 5904 stay for the next turn.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) fail("close");
}

// Runs `fill` into a fresh temporary sibling; removes it again when anything throws.
template <class Fill, class Publish>
auto through_temp(const fs::path& target, Fill fill, Publish publish) {
    fs::path temp = temp_sibling(target);
    try {
        fill(temp);
        auto result = publish(temp);
        std::error_code ec;
        // After a hard link this drops the second name; after a rename the name is usually gone
        // already, which is no error.
        fs::remove(temp, ec);
        return result;
    } catch (...) {
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
}

bool link_if_free(const fs::path& temp, const fs::path& target) {
    // link tests and claims the name in one step, where rename would overwrite an existing file.
    if (::link(temp.c_str(), target.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    fail("link");
}

}  // namespace

fs::path temp_sibling(const fs::path& target) {
    // The same folder normally means the same file system, which rename and link both need.
    return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                   std::to_string(TEMP_COUNTER.fetch_add(1)) + ".part");
}

void write_replace(const fs::path& target, std::string_view bytes) {
    through_temp(
        target, [&](const fs::path& t) { write_new(t, bytes); },
        [&](const fs::path& t) {
            fs::rename(t, target);
            return true;
        });
}

void copy_replace(const fs::path& source, const fs::path& target) {
    through_temp(
        target, [&](const fs::path& t) { fs::copy_file(source, t); },
        [&](const fs::path& t) {
            fs::rename(t, target);
            return true;
        });
}

bool write_exclusive(const fs::path& target, std::string_view bytes) {
    return through_temp(
        target, [&](const fs::path& t) { write_new(t, bytes); }, [&](const fs::path& t) { return link_if_free(t, target); });
}

bool copy_exclusive(const fs::path& source, const fs::path& target) {
    return through_temp(
        target, [&](const fs::path& t) { fs::copy_file(source, t); },
        [&](const fs::path& t) { return link_if_free(t, target); });
}

bool link_exclusive(const fs::path& staged, const fs::path& target) {
    if (::link(staged.c_str(), target.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno == EXDEV) return copy_exclusive(staged, target);
    fail("link");
}

void link_replace(const fs::path& staged, const fs::path& target) {
    // A second name for the staged file, renamed over the target: the target is whole at every
    // moment, and the staged name stays for its owner to remove.
    through_temp(
        target,
        [&](const fs::path& t) {
            if (::link(staged.c_str(), t.c_str()) == 0) return;
            if (errno != EXDEV) fail("link");
            fs::copy_file(staged, t);
        },
        [&](const fs::path& t) {
            fs::rename(t, target);
            return true;
        });
}

}  // namespace velmor::server::routes::file

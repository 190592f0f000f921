/*
 * Resolves the data directory from the first non-empty source, then keeps the instance lock file
 * inside it, so exclusion applies per data directory. The lock lives as long as the open
 * descriptor, so the caller must hold on to the returned number for as long as the process should
 * count as running. The port functions are layered: the range loop calls the single-port bind,
 * which reports failure by exception, and decides from the error code whether to try another port.
 * The override and the preferred port are held in function statics, while the ComfyUI process id
 * lives in the server state.
 */
#include "app/app_utils.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <system_error>

#include "platform/dirs.hpp"
#include "server/state.hpp"

namespace velmor::app::app_utils {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The static is built on first use, so initialisation order between source files does not matter.
// Later assignment is unsynchronised, which is why the setter has to run before other threads read
// it.
std::optional<fs::path>& data_dir_override() {
    static std::optional<fs::path> dir;
    return dir;
}

void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Stdout is fully buffered when it goes to a pipe or file, so without the flush a line could
    // appear long after the event.
    std::fflush(stdout);
}

// Links are followed, so a dangling link counts as absent. Errors land in ec instead of being
// thrown.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// A system_error whose text is exactly the message, without the code's own text appended.
class PlainSystemError : public std::system_error {
public:
    // The code still sits in the base, so handlers can test code() as on any other system_error.
    PlainSystemError(std::error_code code, std::string text) : std::system_error(code), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Comparison with std::errc goes through the category's mapping. The listed errors depend on the
// port, such as one below 1024 without privilege; an address that is not on this machine would
// fail alike on each port.
bool worth_next_port(const std::error_code& ec) {
    return ec == std::errc::address_in_use || ec == std::errc::permission_denied ||
           ec == std::errc::operation_not_permitted;
}

}  // namespace

void set_data_dir_override(fs::path dir) { data_dir_override() = std::move(dir); }

fs::path resolve_app_dir(const std::optional<fs::path>& base) {
    const fs::path root = base ? *base : fs::path(".");
    const fs::path primary = root / APP_DIR_NAME;
    // Checked first, so an existing current folder is never the target of the rename below.
    if (entry_exists(primary)) return primary;
    // The first older name found wins. With both present, VelmorStudio is handled and
    // VelmorStoryStudio stays where it is.
    for (const char* older : {"VelmorStudio", "VelmorStoryStudio"}) {
        const fs::path legacy = root / older;
        if (!entry_exists(legacy)) continue;
        std::error_code ec;
        fs::rename(legacy, primary, ec);
        return ec ? legacy : primary;
    }
    return primary;
}

fs::path app_data_dir() {
    fs::path dir;
    // An empty override or variable counts as unset. Only the last branch can rename an older
    // folder; a directory given explicitly is used as it stands.
    if (const auto& forced = data_dir_override(); forced && !forced->empty()) {
        dir = *forced;
    } else if (const char* env = std::getenv("VELMOR_STUDIO_DATA_DIR"); env && *env) {
        dir = env;
    } else {
        dir = resolve_app_dir(platform::dirs::data_home());
    }
    std::error_code ignored;
    // A failure here is not reported; it shows when a caller opens something inside the directory.
    fs::create_directories(dir, ignored);
    return dir;
}

int check_single_instance() {
    const fs::path dir = app_data_dir();
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    // The file's mere existence means nothing, only the flock on it does. The kernel drops the
    // lock when the process dies, so a file left by a crash does not block the next start.
    const fs::path lock_path = dir / ".instance.lock";
    // Close-on-exec: a child (ComfyUI) must not inherit the lock and outlive us holding it.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Saved at once, because the output calls below may overwrite errno.
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            say("[Velmor] Another instance is already running (permission denied)");
            return -1;
        }
        const std::error_code ec(err, std::generic_category());
        say(fmt::format("[Velmor] Warning: Failed to check single instance: {}", ec.message()));
        throw std::system_error(ec, "Failed to open " + lock_path.string());
    }
    // LOCK_NB makes a held lock fail immediately instead of waiting. On success the descriptor
    // stays open, since closing it would release the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        say("[Velmor] Single instance check passed (lock acquired)");
        return fd;
    }
    say("[Velmor] Another instance is already running (lock failed)");
    ::close(fd);
    return -1;
}

void kill_comfyui_processes() {
    const std::uint32_t pid = server::state::COMFYUI_PID.load();
    if (pid == 0) {
        say("[Velmor] No ComfyUI process to terminate (not started by this app)");
        return;
    }
    say(fmt::format("[Velmor] Terminating ComfyUI process (PID: {})...", pid));
    // Signal only a child of ours that has not been reaped: its id cannot have been reused by
    // another program. A value beyond pid_t would turn kill(2) into a process-group broadcast.
    if (pid <= static_cast<std::uint32_t>(INT_MAX)) {
        // Zeroed because WNOHANG also returns 0 when the child is still running, and si_pid == 0
        // then tells the two cases apart. WNOWAIT leaves an exited child's status for whoever
        // reaps it.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
            ::kill(static_cast<pid_t>(pid), SIGTERM);
        } else {
            say(fmt::format("[Velmor] ComfyUI process {} has already exited", pid));
        }
    }
    // Cleared whether or not a signal was sent, so a repeated call ends at the zero check.
    server::state::COMFYUI_PID.store(0);
}

std::uint16_t backend_preferred_port() {
    static const std::uint16_t port = [] {
        const char* raw = std::getenv("VELMOR_BACKEND_PORT_BASE");
        if (!raw || !*raw) return std::uint16_t{8023};
        unsigned value = 0;
        const char* end = raw + std::char_traits<char>::length(raw);
        auto [ptr, ec] = std::from_chars(raw, end, value);
        // The whole text must be a number from 1 to 65535: "8100x" stops before the end, "70000"
        // parses but is too large, and "-1" is no unsigned number. Each falls back to 8023.
        if (ec != std::errc() || ptr != end || value == 0 || value > 65535) {
            std::fprintf(stderr, "[Velmor] WARNING: ignoring VELMOR_BACKEND_PORT_BASE=%s\n", raw);
            return std::uint16_t{8023};
        }
        say(fmt::format("[Velmor] Test seam: backend ports start at {} (VELMOR_BACKEND_PORT_BASE)", value));
        return static_cast<std::uint16_t>(value);
    }();
    return port;
}

tcp::acceptor bind_reusable_port(asio::any_io_executor executor, const tcp::endpoint& address) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // Has to come before bind to have effect; it lets a restart bind while old connections are
    // still in TIME_WAIT. Each step runs only while ec is clear, so the first error is the one
    // thrown.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        throw std::system_error(std::error_code(ec));
    }
    return acceptor;
}

BoundListener bind_reusable_port_in_range(asio::any_io_executor executor, const asio::ip::address& ip,
                                          std::uint16_t preferred, std::uint16_t extra) {
    std::vector<std::uint16_t> tried;
    std::optional<std::system_error> last;
    // The counter is wider than extra: a 16-bit one would wrap at extra = 65535 and never end the
    // loop.
    for (unsigned offset = 0; offset <= extra; ++offset) {
        // Added as unsigned so the sum cannot wrap: 65530 + 10 gives 65540, which is capped to
        // 65535 rather than becoming port 4.
        const auto port = static_cast<std::uint16_t>(std::min(unsigned(preferred) + offset, 65535u));
        if (port == 0) continue;
        tried.push_back(port);
        try {
            tcp::endpoint endpoint(ip, port);
            auto acceptor = bind_reusable_port(executor, endpoint);
            // Read before the acceptor is moved into the result.
            auto bound = acceptor.local_endpoint();
            return BoundListener{std::move(acceptor), bound, std::move(tried), offset != 0};
        } catch (const std::system_error& e) {
            if (!worth_next_port(e.code())) throw;
            // Copied, because the caught exception ends with this handler.
            last = e;
        }
    }
    if (last) throw *last;
    // Reached only when preferred and extra are both 0, as any larger range attempts at least one
    // port.
    throw PlainSystemError(std::make_error_code(std::errc::address_not_available),
                           "No available port found in fallback range");
}

std::string format_ports(const std::vector<std::uint16_t>& ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(ports[i]);
    }
    return out + "]";
}

}  // namespace velmor::app::app_utils

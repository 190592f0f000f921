/*
 * Joins two mechanisms: a request file shared by two processes, and a flag with a tray icon for
 * the hidden window. The second start writes the file, the watcher deletes it, and that
 * disappearance is the only acknowledgement. The watcher then queues show_main on the main thread.
 * Entering and leaving background mode change the flag first and build the menu afterwards,
 * because the menu's first label is read from the flag.
 */
#include "app/desktop_ipc/background.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app_utils.hpp"

namespace velmor::app::desktop_ipc::background {
namespace fs = std::filesystem;
namespace {

std::atomic<bool> g_background{false};

std::vector<platform::TrayMenuItem> tray_menu() {
    const bool hidden = g_background.load();
    return {
        {"velmor-tray-open", hidden ? "Show Velmor Studio Pro" : "Open Velmor Studio Pro"},
        {"velmor-tray-mini-studio", "Mini Studio"},
        {"velmor-tray-hide", "Hide to Background"},
        {"velmor-tray-quit", "Quit"},
    };
}

// A leftover request is overwritten. The loop continues after short writes and EINTR, and a
// failing close also counts as failure.
bool write_request(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const std::string pid = std::to_string(::getpid());
    std::size_t written = 0;
    while (written < pid.size()) {
        const auto n = ::write(fd, pid.data() + written, pid.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

}  // namespace

bool in_background_mode() { return g_background.load(); }

platform::Status ensure_tray(const platform::AppHandle& app) {
    if (app.has_tray(TRAY_ID)) return platform::Status::success();
    return app.create_tray(TRAY_ID, tray_menu());
}

void install(platform::AppHandle app) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // Worked out on each poll, so it matches the path a second start computes in the same way.
        const fs::path request = app_utils::app_data_dir() / REOPEN_FILE;
        std::error_code ec;
        // The link itself is examined, so a dangling link still counts as a request.
        if (!fs::exists(fs::symlink_status(request, ec))) continue;
        // Only the poll that removed the file answers it, so one request shows the window once.
        if (fs::remove(request, ec) && !ec) {
            app.run_on_main_thread([app] { show_main(app); });
        }
    }
}

bool reopen_running_instance(std::chrono::milliseconds wait) {
    const fs::path request = app_utils::app_data_dir() / REOPEN_FILE;
    if (!write_request(request)) return false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        // With the default wait of 2 s and a watcher period of 400 ms, the running instance gets
        // about five polls to respond.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::error_code ec;
        // Only a definite not_found is success; a failed status query is not mistaken for an
        // answer.
        if (fs::symlink_status(request, ec).type() == fs::file_type::not_found) return true;
    }
    std::error_code ignored;
    // Withdrawn so that an instance starting later does not act on an abandoned request.
    fs::remove(request, ignored);
    return false;
}

void show_main(const platform::AppHandle& app) {
    // The exchange lets just one of several concurrent callers do the tray and activity work.
    // Showing the window happens either way.
    if (g_background.exchange(false)) {
        if (app.has_tray(TRAY_ID)) app.create_tray(TRAY_ID, tray_menu());
        macos_activity::end_activity();
    }
    if (auto window = app.get_webview_window("main")) {
        window->show();
        window->unminimize();
        window->set_focus();
    }
}

platform::Status enter_background(const platform::AppHandle& app) {
    auto window = app.get_webview_window("main");
    if (!window) return platform::Status::failure("The main window is gone");
    ensure_tray(app);
    // The flag is set only after hiding succeeds, so a failed hide leaves the mode unchanged.
    if (auto hidden = window->hide(); !hidden) return hidden;
    g_background.store(true);
    app.create_tray(TRAY_ID, tray_menu());
    macos_activity::TOKEN.store(true);
    app.emit_to("main", "velmor-hide");
    return platform::Status::success();
}

namespace macos_activity {
bool end_activity() { return TOKEN.exchange(false); }
}  // namespace macos_activity

}  // namespace velmor::app::desktop_ipc::background

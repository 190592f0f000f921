// Background mode and the reopen request: the tray icon with its menu, hiding the main window to
// the tray and showing it again, and the file protocol by which a second start asks the running
// instance to show its main window (`.instance-reopen` in the data directory).
//
// Thread safety: every function may be called from any thread; window changes are made through
// the window shell, which is itself thread safe. install() is a thread body that never returns.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "platform/window_shell.hpp"

namespace velmor::app::desktop_ipc::background {

inline constexpr std::string_view TRAY_ID = "velmor-background";
inline constexpr std::string_view REOPEN_FILE = ".instance-reopen";

// True while the main window is hidden to the tray.
bool in_background_mode();

// Creates the tray "velmor-background" with its menu unless it exists.
platform::Status ensure_tray(const platform::AppHandle& app);

// The reopen watcher: forever, every 400 ms, takes a reopen request found in the data directory
// and shows the main window on the main thread.
[[noreturn]] void install(platform::AppHandle app);

// The second start's side: writes this process's id to `.instance-reopen` and reports whether
// the running instance took the request within `wait` (2 s), removing it itself when not.
bool reopen_running_instance(std::chrono::milliseconds wait = std::chrono::seconds(2));

// Leaves background mode, then shows, unminimises and focuses "main"; failures are ignored.
void show_main(const platform::AppHandle& app);

// Hides "main" to the tray and emits "velmor-hide" to it; fails with "The main window is gone".
platform::Status enter_background(const platform::AppHandle& app);

// The background activity that keeps the process running while its window is hidden. Linux
// needs none; the slot only records whether one was begun.
namespace macos_activity {
inline std::atomic<bool> TOKEN{false};
// Takes the activity out of the slot and ends it; true when there was one.
bool end_activity();
}  // namespace macos_activity

}  // namespace velmor::app::desktop_ipc::background

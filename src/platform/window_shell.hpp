// The window shell: the desktop application's windows, tray, events to the web interface and the
// main-thread event loop. On Linux it is headless: there are no native windows, so window
// operations, tray changes and emitted events are recorded (and logged with the tag "[Shell]")
// for tests to observe, and the event loop runs on the main thread until SIGINT or SIGTERM, which
// it turns into the Exit run event.
//
// Thread safety: AppHandle and Window are cheap handles onto one shared shell; every member may be
// called from any thread. The run-event handler, the setup step and tasks given to
// run_on_main_thread run on the main thread only.
#pragma once

#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::platform {

// Success, or a failure text.
class Status {
public:
    static Status success() { return Status(); }
    static Status failure(std::string error) { return Status(std::move(error)); }
    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const;

private:
    Status() = default;
    explicit Status(std::string error) : error_(std::move(error)) {}
    std::optional<std::string> error_;
};

struct Icon {
    std::vector<unsigned char> rgba;  // 8-bit RGBA, row by row
    unsigned width = 0;
    unsigned height = 0;
};

struct ShellCore;

// A window (with its web view) of the shell.
class Window {
public:
    const std::string& label() const;
    // False for a plain window without a web view.
    bool is_webview_window() const;

    Status set_title(std::string_view title) const;
    Status show() const;
    Status hide() const;
    Status unminimize() const;
    Status set_focus() const;
    Status set_icon(const Icon& icon) const;

    std::string title() const;
    bool is_visible() const;
    bool is_minimized() const;

    // Runs fn on the main thread with the native web view object (none here, so nullptr) and
    // waits for it; fails when the window has no web view or the main thread is gone.
    Status with_webview(std::function<void(void* native_webview)> fn) const;

private:
    friend struct ShellCore;
    Window(std::shared_ptr<ShellCore> core, std::string label);
    std::shared_ptr<ShellCore> core_;
    std::string label_;
};

// One event sent to the web interface, as the shell recorded it.
struct EmittedEvent {
    std::optional<std::string> target;  // window label; none means every window
    std::string event;
    std::string payload;  // JSON text ("null" without payload)
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};

// A desktop command invoked by the web interface.
struct CommandRequest {
    std::string name;
    boost::json::value args;  // an object; null when the call carried none
    std::string window_label = "main";
};
struct CommandReply {
    bool ok = true;
    boost::json::value value;  // the result, or the error value when !ok
};

class AppHandle {
public:
    // The web view window with this label, if it exists.
    std::optional<Window> get_webview_window(std::string_view label) const;

    // Sends an event to every window, or to one window. payload_json is JSON text.
    Status emit(std::string_view event, std::string_view payload_json = "null") const;
    Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json = "null") const;

    // Queues fn for the main thread's event loop; false when the loop has ended.
    bool run_on_main_thread(std::function<void()> fn) const;

    // Asks the event loop to end with this status; the loop then delivers Exit.
    void exit(int status) const;

    // Tray icons, by id.
    Status create_tray(std::string_view id, std::vector<TrayMenuItem> menu) const;
    bool has_tray(std::string_view id) const;
    // True when a tray with this id existed.
    bool remove_tray(std::string_view id) const;

    // The shell's per-application folders; none when the platform cannot name one.
    std::optional<std::filesystem::path> app_cache_dir() const;
    std::optional<std::filesystem::path> app_local_data_dir() const;
    std::optional<std::filesystem::path> app_data_dir() const;

    const std::string& product_name() const;
    const std::string& identifier() const;
    const std::string& version() const;

    // Calls the registered desktop command handler on the calling thread; none without handler.
    std::optional<CommandReply> invoke(const CommandRequest& request) const;

    // What the shell recorded, oldest first.
    std::vector<EmittedEvent> emitted_events() const;
    std::vector<std::string> window_operations() const;

    // Test hooks: deliver a tray menu item or the dock's Reopen to the run-event handler.
    void deliver_menu_item(std::string id) const;
    void deliver_reopen() const;

private:
    friend struct ShellCore;
    friend class ShellBuilder;
    friend class ShellApp;
    explicit AppHandle(std::shared_ptr<ShellCore> core);
    std::shared_ptr<ShellCore> core_;
};

enum class RunEventKind { Exit, Reopen, MenuItem };
struct RunEvent {
    RunEventKind kind;
    std::string menu_id;  // for MenuItem
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };
struct WindowEvent {
    std::string label;
    WindowEventKind kind;
};

enum class PageLoadKind { Started, Finished };
struct PageLoad {
    std::string label;
    std::string url;
    PageLoadKind kind;
};

using CommandHandler = std::function<CommandReply(const AppHandle&, const CommandRequest&)>;
using SetupStep = std::function<Status(const AppHandle&)>;
using PageLoadHook = std::function<void(const AppHandle&, const PageLoad&)>;
using WindowEventHook = std::function<void(const AppHandle&, const WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url = "index.html";
    bool visible = true;
};

// What the shell is built from: configuration, window definitions and embedded web assets (none
// in the headless shell).
struct Context {
    std::string product_name;
    std::string identifier;
    std::string version;
    std::vector<WindowConfig> windows;
};

// The application's own context for this version. Throws std::runtime_error when it cannot be
// built (test seam: VELMOR_SHELL_TEST_FAIL=context).
Context generate_context(std::string version);

class ShellApp;

class ShellBuilder {
public:
    ShellBuilder();
    // Facilities the web interface may use ("dialog", "http", "fs", "clipboard"), in order.
    ShellBuilder& facility(std::string name);
    ShellBuilder& invoke_handler(CommandHandler handler);
    ShellBuilder& setup(SetupStep step);
    ShellBuilder& on_page_load(PageLoadHook hook);
    ShellBuilder& on_window_event(WindowEventHook hook);

    // Creates the windows and runs the setup step on the calling thread (the main thread).
    // Throws std::runtime_error when the shell cannot be built or the setup step fails (test seam:
    // VELMOR_SHELL_TEST_FAIL=build).
    ShellApp build(Context context);

private:
    std::shared_ptr<ShellCore> core_;
    SetupStep setup_;
};

class ShellApp {
public:
    AppHandle handle() const;
    // Runs the event loop on the calling thread until exit() or SIGINT/SIGTERM, delivers Exit, and
    // ends the process with the exit status. With VELMOR_SHELL_STDIN_EVENTS=1 it also reads test
    // events from standard input, one a line: "menu <id>", "reopen", "window <label> <event>",
    // "invoke <command> <json args>" (the reply is logged).
    [[noreturn]] void run(RunEventHandler handler);

private:
    friend class ShellBuilder;
    explicit ShellApp(std::shared_ptr<ShellCore> core);
    std::shared_ptr<ShellCore> core_;
};

}  // namespace velmor::platform

/*
 * Runs an application shell whose windows, trays and emitted events are in-memory records in one
 * shared core, guarded by its mutex. The builder fills the core, registers the windows, installs
 * signal handling and runs the setup step; the resulting app then runs the event loop on the
 * calling thread. App and window handles share ownership of the core and can queue work from other
 * threads, with a byte on a pipe waking the loop. Application callbacks are called with the mutex
 * released, because they may use those handles. The loop finishes by ending the process.
 */
#include "platform/window_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/dirs.hpp"

namespace velmor::platform {
namespace fs = std::filesystem;

namespace {

// Bytes on the wake pipe: the task byte only ends the poll, while the signal byte also asks the
// loop to exit with status 0.
constexpr char WAKE_TASK = 't';
constexpr char WAKE_SIGNAL = 's';

// The write end of the running shell's wake pipe, for the signal handler.
std::atomic<int> g_signal_fd{-1};

// Uses only an atomic load and write, since little else is permitted inside a signal handler; the
// loop later turns the byte into an exit. errno is restored because the interrupted code may be
// about to read its own value.
extern "C" void on_stop_signal(int) {
    const int saved = errno;
    const int fd = g_signal_fd.load();
    if (fd >= 0) {
        const char byte = WAKE_SIGNAL;
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// The static initializer runs once, so the variable is read and announced on the first call only.
const char* test_failure() {
    static const char* value = [] {
        const char* raw = std::getenv("VELMOR_SHELL_TEST_FAIL");
        if (raw && *raw) std::fprintf(stderr, "[Shell] Test seam: VELMOR_SHELL_TEST_FAIL=%s\n", raw);
        return raw && *raw ? raw : "";
    }();
    return value;
}

// These names go into the operation log and are also what a window test line is matched against,
// so a rename changes both.
const char* window_event_name(WindowEventKind kind) {
    switch (kind) {
        case WindowEventKind::CloseRequested: return "close-requested";
        case WindowEventKind::Destroyed: return "destroyed";
        case WindowEventKind::Focused: return "focused";
        case WindowEventKind::Unfocused: return "unfocused";
    }
    return "unknown";
}

// Title and visibility start from the config and then go their own way: window calls change the
// copies here, not the config.
struct WindowState {
    WindowConfig config;
    std::string title;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
};

}  // namespace

// Returning a reference means that success needs a string that outlives the call, hence the static
// one.
const std::string& Status::error() const {
    static const std::string none;
    return error_ ? *error_ : none;
}

// State shared by the builder, the app and the handles. It must be owned by a shared_ptr, because
// shared_from_this is how it makes new handles that keep it alive.
struct ShellCore : std::enable_shared_from_this<ShellCore> {
    Context context;
    std::vector<std::string> facilities;
    // The command handler and the two hooks are set through the builder and read without the
    // mutex, so they belong in place before other threads hold handles.
    CommandHandler command_handler;
    PageLoadHook page_load;
    WindowEventHook window_event;

    mutable std::mutex mutex;
    std::map<std::string, WindowState, std::less<>> windows;
    std::map<std::string, std::vector<TrayMenuItem>, std::less<>> trays;
    std::vector<EmittedEvent> emitted;
    std::vector<std::string> operations;
    // Posted tasks are drained ahead of run events, whichever arrived first.
    std::deque<std::function<void()>> tasks;
    std::deque<RunEvent> run_events;
    // Empty until an exit is requested, so a requested status of 0 still differs from no request.
    std::optional<int> exit_status;
    bool loop_running = false;
    bool loop_ended = false;
    // Set again by build and by run, so in the end the thread that runs the loop counts.
    std::thread::id main_thread = std::this_thread::get_id();
    int wake_read = -1;
    int wake_write = -1;

    ShellCore() {
        int fds[2];
        // Both ends are non-blocking: the loop can read until the pipe is empty, and a writer does
        // not stall on a full one. On failure the descriptors stay -1 and build throws.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_read = fds[0];
            wake_write = fds[1];
        }
    }
    ~ShellCore() {
        if (wake_read >= 0) ::close(wake_read);
        if (wake_write >= 0) ::close(wake_write);
    }

    // A task byte that finds the pipe full can be dropped, since the unread bytes already wake the
    // loop.
    void wake() const {
        const char byte = WAKE_TASK;
        [[maybe_unused]] auto n = ::write(wake_write, &byte, 1);
    }

    // Call with the mutex held.
    void record(std::string operation) {
        SPDLOG_INFO("[Shell] {}", operation);
        operations.push_back(std::move(operation));
    }

    Window window(std::string label) { return Window(shared_from_this(), std::move(label)); }

    // Finds the window, changes it and logs the operation under one lock, so the log keeps the
    // order of the changes. fn runs with the mutex held and must not call anything that takes it
    // again, as std::mutex is not recursive. An unknown label changes and logs nothing.
    template <class Fn>
    Status with_window(const std::string& label, std::string op, Fn&& fn) {
        std::lock_guard lock(mutex);
        auto it = windows.find(label);
        if (it == windows.end()) return Status::failure("window not found: " + label);
        fn(it->second);
        record("window " + label + ": " + op);
        return Status::success();
    }

    // Tasks may be queued before run starts. Once the loop has ended the task is refused with
    // false, since nothing would run it.
    bool post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            if (loop_ended) return false;
            tasks.push_back(std::move(task));
        }
        wake();
        return true;
    }

    // Unlike post, this drops an event that arrives after the end without telling the caller.
    void deliver(RunEvent event) {
        {
            std::lock_guard lock(mutex);
            if (loop_ended) return;
            run_events.push_back(std::move(event));
        }
        wake();
    }

    void deliver_window_event(const std::string& label, WindowEventKind kind) {
        {
            std::lock_guard lock(mutex);
            if (!windows.count(label)) return;
            record("window " + label + ": event " + window_event_name(kind));
        }
        // The lock is released first, as the hook may call window methods that take it. The hook
        // runs directly on the calling thread, not through the queue.
        if (window_event) window_event(AppHandle(shared_from_this()), WindowEvent{label, kind});
    }

    void handle_test_line(std::string_view line) {
        // Takes the next space-separated word and moves line past it, so repeated calls walk the
        // line; at its end the result is empty.
        auto word = [&line]() {
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            auto end = line.find(' ');
            auto w = line.substr(0, end);
            line.remove_prefix(end == std::string_view::npos ? line.size() : end);
            return std::string(w);
        };
        const auto verb = word();
        if (verb == "menu") {
            deliver(RunEvent{RunEventKind::MenuItem, word()});
        } else if (verb == "reopen") {
            deliver(RunEvent{RunEventKind::Reopen, {}});
        } else if (verb == "window") {
            const auto label = word();
            const auto name = word();
            for (auto kind : {WindowEventKind::CloseRequested, WindowEventKind::Destroyed, WindowEventKind::Focused,
                              WindowEventKind::Unfocused}) {
                if (name == window_event_name(kind)) deliver_window_event(label, kind);
            }
        } else if (verb == "invoke") {
            const auto name = word();
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            boost::json::error_code ec;
            // A missing argument becomes JSON null. For invoke save {"a": 1} the name is save and
            // the whole rest is parsed, so spaces inside the JSON do no harm.
            auto args = line.empty() ? boost::json::value() : boost::json::parse(line, ec);
            if (ec || !command_handler) {
                SPDLOG_WARN("[Shell] invoke {} refused", name);
                return;
            }
            auto reply = command_handler(AppHandle(shared_from_this()), CommandRequest{name, std::move(args), "main"});
            SPDLOG_INFO("[Shell] invoke {} -> {} {}", name, reply.ok ? "ok" : "error", boost::json::serialize(reply.value));
        } else if (!verb.empty()) {
            SPDLOG_WARN("[Shell] unknown test event: {}", verb);
        }
    }
};

// --- Window ---

Window::Window(std::shared_ptr<ShellCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

const std::string& Window::label() const { return label_; }
bool Window::is_webview_window() const { return true; }

Status Window::set_title(std::string_view title) const {
    return core_->with_window(label_, "set_title " + std::string(title), [&](WindowState& w) { w.title = title; });
}
Status Window::show() const {
    return core_->with_window(label_, "show", [](WindowState& w) { w.visible = true; });
}
// Hiding also drops the focus, and show does not bring it back.
Status Window::hide() const {
    return core_->with_window(label_, "hide", [](WindowState& w) { w.visible = false; w.focused = false; });
}
Status Window::unminimize() const {
    return core_->with_window(label_, "unminimize", [](WindowState& w) { w.minimized = false; });
}
Status Window::set_focus() const {
    return core_->with_window(label_, "set_focus", [](WindowState& w) { w.focused = true; });
}
Status Window::set_icon(const Icon& icon) const {
    // Four bytes per pixel: 32x32 needs exactly 4096. The cast widens before multiplying, and zero
    // sides are refused separately because an empty pixel buffer would pass the size test.
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
        return Status::failure("icon size does not match its pixels");
    // The pixels are not stored; the call checks that the window exists and logs the size.
    return core_->with_window(label_, fmt::format("set_icon {}x{}", icon.width, icon.height), [](WindowState&) {});
}

// A missing window reads as an empty title, and in the two getters below as false, so they cannot
// tell it from a real window in that state.
std::string Window::title() const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->windows.find(label_);
    return it == core_->windows.end() ? std::string() : it->second.title;
}
bool Window::is_visible() const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->windows.find(label_);
    return it != core_->windows.end() && it->second.visible;
}
bool Window::is_minimized() const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->windows.find(label_);
    return it != core_->windows.end() && it->second.minimized;
}

Status Window::with_webview(std::function<void(void*)> fn) const {
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->windows.count(label_)) return Status::failure("window not found: " + label_);
    }
    // On the loop thread the callback runs inline, since waiting for a queued task would block the
    // very thread that must run it. Other threads queue it and wait. Both paths pass a null
    // pointer, which the callback must accept.
    if (std::this_thread::get_id() == core_->main_thread) {
        fn(nullptr);
        return Status::success();
    }
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    if (!core_->post([fn = std::move(fn), done] {
            fn(nullptr);
            done->set_value();
        }))
        return Status::failure("the event loop has ended");
    try {
        result.get();
    } catch (const std::future_error&) {
        return Status::failure("the event loop has ended");
    }
    return Status::success();
}

// --- AppHandle ---

AppHandle::AppHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

// A Window is just a label and a share of the core, so its state calls look the label up anew each
// time.
std::optional<Window> AppHandle::get_webview_window(std::string_view label) const {
    std::lock_guard lock(core_->mutex);
    if (!core_->windows.count(label)) return std::nullopt;
    return core_->window(std::string(label));
}

// The event is appended to a list that emitted_events copies out; the empty label marks it as not
// aimed at one window.
Status AppHandle::emit(std::string_view event, std::string_view payload_json) const {
    std::lock_guard lock(core_->mutex);
    core_->emitted.push_back(EmittedEvent{std::nullopt, std::string(event), std::string(payload_json)});
    core_->record(fmt::format("emit {} {}", event, payload_json));
    return Status::success();
}

Status AppHandle::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) const {
    std::lock_guard lock(core_->mutex);
    // Unlike emit, an aimed event needs an existing window and is otherwise not recorded.
    if (!core_->windows.count(label)) return Status::failure("window not found: " + std::string(label));
    core_->emitted.push_back(EmittedEvent{std::string(label), std::string(event), std::string(payload_json)});
    core_->record(fmt::format("emit_to {} {} {}", label, event, payload_json));
    return Status::success();
}

// Queues even when already on the loop thread, so there fn runs only after the current task
// returns.
bool AppHandle::run_on_main_thread(std::function<void()> fn) const { return core_->post(std::move(fn)); }

// Only requests the end. The loop looks at the status after draining its queues, so a call from
// inside a task lets work already queued run first. The first request wins: exit(3) followed by
// exit(0) leaves 3.
void AppHandle::exit(int status) const {
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->exit_status) core_->exit_status = status;
    }
    core_->wake();
}

Status AppHandle::create_tray(std::string_view id, std::vector<TrayMenuItem> menu) const {
    std::lock_guard lock(core_->mutex);
    std::string items;
    // The id list must be built before the menu is moved away below; items open and quit are
    // logged as open,quit.
    for (const auto& item : menu) items += (items.empty() ? "" : ",") + item.id;
    // An existing tray with the same id is replaced, menu and all.
    core_->trays.insert_or_assign(std::string(id), std::move(menu));
    core_->record(fmt::format("tray {} created [{}]", id, items));
    return Status::success();
}

bool AppHandle::has_tray(std::string_view id) const {
    std::lock_guard lock(core_->mutex);
    return core_->trays.count(id) > 0;
}

bool AppHandle::remove_tray(std::string_view id) const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->trays.find(id);
    if (it == core_->trays.end()) return false;
    core_->trays.erase(it);
    core_->record(fmt::format("tray {} removed", id));
    return true;
}

// Only names the folder: with HOME=/home/u, no XDG_CACHE_HOME and the generated context, it is
// /home/u/.cache/com.velmor.studio.pro.
std::optional<fs::path> AppHandle::app_cache_dir() const {
    auto base = dirs::cache_home();
    return base ? std::optional(*base / core_->context.identifier) : std::nullopt;
}
std::optional<fs::path> AppHandle::app_local_data_dir() const {
    auto base = dirs::data_home();
    return base ? std::optional(*base / core_->context.identifier) : std::nullopt;
}
// Both names lead to one folder, so files placed through one are seen through the other.
std::optional<fs::path> AppHandle::app_data_dir() const { return app_local_data_dir(); }

const std::string& AppHandle::product_name() const { return core_->context.product_name; }
const std::string& AppHandle::identifier() const { return core_->context.identifier; }
const std::string& AppHandle::version() const { return core_->context.version; }

// Runs the handler on the caller's thread with no lock held. No value means that no handler is
// installed, which differs from a reply that reports an error.
std::optional<CommandReply> AppHandle::invoke(const CommandRequest& request) const {
    if (!core_->command_handler) return std::nullopt;
    return core_->command_handler(*this, request);
}

// Copied under the lock, so later events do not disturb the caller's snapshot.
std::vector<EmittedEvent> AppHandle::emitted_events() const {
    std::lock_guard lock(core_->mutex);
    return core_->emitted;
}

std::vector<std::string> AppHandle::window_operations() const {
    std::lock_guard lock(core_->mutex);
    return core_->operations;
}

void AppHandle::deliver_menu_item(std::string id) const { core_->deliver(RunEvent{RunEventKind::MenuItem, std::move(id)}); }
void AppHandle::deliver_reopen() const { core_->deliver(RunEvent{RunEventKind::Reopen, {}}); }

// --- building ---

Context generate_context(std::string version) {
    if (std::string_view(test_failure()) == "context") throw std::runtime_error("generated context refused by test seam");
    Context context;
    context.product_name = "Velmor Studio Pro";
    context.identifier = "com.velmor.studio.pro";
    context.version = std::move(version);
    context.windows.push_back(WindowConfig{"main", "Velmor Studio Pro", "index.html", true});
    return context;
}

ShellBuilder::ShellBuilder() : core_(std::make_shared<ShellCore>()) {}

ShellBuilder& ShellBuilder::facility(std::string name) {
    core_->facilities.push_back(std::move(name));
    return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
    core_->command_handler = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}
ShellBuilder& ShellBuilder::on_page_load(PageLoadHook hook) {
    core_->page_load = std::move(hook);
    return *this;
}
ShellBuilder& ShellBuilder::on_window_event(WindowEventHook hook) {
    core_->window_event = std::move(hook);
    return *this;
}

ShellApp ShellBuilder::build(Context context) {
    if (std::string_view(test_failure()) == "build") throw std::runtime_error("application build refused by test seam");
    // A pipe that failed in the core's constructor is reported only here.
    if (core_->wake_read < 0) throw std::runtime_error("cannot create the event loop's wake pipe");
    if (context.windows.empty()) throw std::runtime_error("the context defines no window");
    core_->main_thread = std::this_thread::get_id();
    core_->context = std::move(context);
    {
        std::lock_guard lock(core_->mutex);
        // Windows are registered before the setup step so that it can already look them up. With
        // two equal labels, emplace keeps the first window.
        for (const auto& w : core_->context.windows) {
            WindowState state{w, w.title, w.visible, false, false};
            core_->windows.emplace(w.label, std::move(state));
            core_->record("window " + w.label + ": created");
        }
    }
    // SIGINT and SIGTERM become the Exit run event from here on, also during the setup step.
    g_signal_fd.store(core_->wake_write);
    // The descriptor is published before the handlers go in, so a signal finds the pipe ready.
    // SA_RESTART resumes many interrupted calls, but poll still returns EINTR, which run allows
    // for.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    AppHandle handle(core_);
    // A stop signal that arrives during setup waits as a byte in the pipe until run reads it.
    if (setup_) {
        auto status = setup_(handle);
        if (!status) throw std::runtime_error("setup failed: " + status.error());
    }
    // The headless web view "loads" its page once the application is built.
    if (core_->page_load) {
        // Each window gets Started and then Finished before the next window's turn.
        for (const auto& w : core_->context.windows) {
            core_->page_load(handle, PageLoad{w.label, w.url, PageLoadKind::Started});
            core_->page_load(handle, PageLoad{w.label, w.url, PageLoadKind::Finished});
        }
    }
    return ShellApp(core_);
}

// --- the event loop ---

ShellApp::ShellApp(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

AppHandle ShellApp::handle() const { return AppHandle(core_); }

// Works until an exit is requested or poll fails, then ends the process, so statements after the
// call are not reached.
void ShellApp::run(RunEventHandler handler) {
    auto& core = *core_;
    const AppHandle handle(core_);
    core.main_thread = std::this_thread::get_id();
    const char* stdin_events = std::getenv("VELMOR_SHELL_STDIN_EVENTS");
    bool read_stdin = stdin_events && std::string_view(stdin_events) == "1";
    if (read_stdin) SPDLOG_INFO("[Shell] Test seam: reading run events from standard input");
    std::string pending_line;
    {
        std::lock_guard lock(core.mutex);
        core.loop_running = true;
    }
    for (;;) {
        pollfd fds[2] = {{core.wake_read, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Waits without a timeout, so queued work must come with a wake byte. Standard input is
        // counted in only while test input is on.
        const int n = ::poll(fds, read_stdin ? 2 : 1, -1);
        // An interrupted poll carries on below: the signal's byte may be in the pipe, and the
        // zeroed revents keep standard input from being read.
        if (n < 0 && errno != EINTR) break;
        char buffer[256];
        // Reads until the non-blocking pipe reports empty, so many wake bytes cost one round of
        // the loop.
        for (;;) {
            const auto got = ::read(core.wake_read, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == WAKE_SIGNAL) {
                    std::lock_guard lock(core.mutex);
                    // An exit status set earlier is kept, so a signal after exit(3) does not turn
                    // it into 0.
                    if (!core.exit_status) {
                        core.exit_status = 0;
                        SPDLOG_INFO("[Shell] stop signal received");
                    }
                }
            }
        }
        if (read_stdin && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const auto got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                // After end of input the descriptor would keep reporting ready and the loop would
                // spin, so it is no longer polled.
                read_stdin = false;
            } else {
                // A read can stop mid-line, so the remainder waits for the next one: "menu qu"
                // followed by "it" and a line feed is handled as menu quit.
                pending_line.append(buffer, static_cast<std::size_t>(got));
                for (auto eol = pending_line.find('\n'); eol != std::string::npos; eol = pending_line.find('\n')) {
                    auto line = pending_line.substr(0, eol);
                    pending_line.erase(0, eol + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    core.handle_test_line(line);
                }
            }
        }
        // Takes one item at a time under the lock and runs it unlocked, so a task can post more
        // work; this same drain then runs that too.
        for (;;) {
            std::function<void()> task;
            std::optional<RunEvent> event;
            {
                std::lock_guard lock(core.mutex);
                if (!core.tasks.empty()) {
                    task = std::move(core.tasks.front());
                    core.tasks.pop_front();
                } else if (!core.run_events.empty()) {
                    event = std::move(core.run_events.front());
                    core.run_events.pop_front();
                } else {
                    break;
                }
            }
            try {
                if (task) task();
                if (event && handler) handler(handle, *event);
            } catch (const std::exception& e) {
                // One failing task is logged and the drain goes on with the next item.
                SPDLOG_ERROR("[Shell] main-thread task failed: {}", e.what());
            }
        }
        std::lock_guard lock(core.mutex);
        if (core.exit_status) break;
    }
    int status = 0;
    {
        std::lock_guard lock(core.mutex);
        // No status is set when poll failed, and the process then ends with 0.
        status = core.exit_status.value_or(0);
        // Set under the same lock that clears the queues, so no task can slip in afterwards and
        // wait for a loop that is gone.
        core.loop_ended = true;
        core.tasks.clear();
        core.run_events.clear();
    }
    SPDLOG_INFO("[Shell] event loop ending with status {}", status);
    try {
        // Called directly because deliver refuses events by now. Work the handler posts is refused
        // as well, so its cleanup must finish before it returns.
        if (handler) handler(handle, RunEvent{RunEventKind::Exit, {}});
    } catch (const std::exception& e) {
        SPDLOG_ERROR("[Shell] exit handler failed: {}", e.what());
    }
    // _exit skips the usual flushing of stdio buffers, so pending output must be written out here.
    if (auto logger = spdlog::default_logger()) logger->flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads the exit order gave up on (a backend that did not confirm) may still run; static
    // destructors must not race them.
    ::_exit(status);
}

}  // namespace velmor::platform

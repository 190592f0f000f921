/*
 * Brings the desktop process up and down. main settles the data directory, then run takes the
 * single-instance lock, builds the window shell and enters its event loop. The shell's setup step
 * starts a detached backend thread with its own io_context, which reads the configuration, binds a
 * port, publishes the runtime descriptors and serves until the shared token is cancelled. On exit
 * the main thread cancels that token and waits a limited time on a one-shot channel, through which
 * the backend thread confirms that it has wound down.
 */
#include "app/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <spdlog/spdlog.h>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_utils.hpp"
#include "app/desktop_ipc.hpp"
#include "app/desktop_ipc/background.hpp"
#include "app/mcp_stdio.hpp"
#include "app/native_alert.hpp"
#include "app/runtime_cache.hpp"
#include "app/runtime_services.hpp"
#include "app/system_notifications.hpp"
#include "app/team_service_runtime.hpp"
#include "app/webkit_frame_rate.hpp"
#include "app/window_icon.hpp"
#include "http/blocking.hpp"
#include "http/server.hpp"
#include "server/logger.hpp"
#include "server/mod.hpp"
#include "server/routes/config_store.hpp"
#include "server/routes/mcp/store.hpp"
#include "server/runtime_target.hpp"
#include "server/state.hpp"
#include "server/team/team_state.hpp"
#include "server/utils/storage.hpp"

namespace velmor::app {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The log line in report_build_failure spells the name out itself, so a rename has to touch both.
constexpr std::string_view PRODUCT_NAME = "Velmor Studio Pro";

// Flushed on each call, since standard output is block-buffered when it goes to a pipe or file and
// lines would otherwise appear late.
void print_out(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_err(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

namespace startup {

// ---- backend-stopped channel ----------------------------------------------------------------

struct StoppedChannel {
    // Guards both flags. Each change to them is followed by a notify under the same lock, so a
    // waiter cannot miss it.
    std::mutex mutex;
    std::condition_variable changed;
    bool sent = false;
    bool sender_gone = false;
};

BackendStoppedSender::BackendStoppedSender(std::shared_ptr<StoppedChannel> channel) : channel_(std::move(channel)) {}

BackendStoppedSender::~BackendStoppedSender() {
    // A sender whose channel has been moved out must not mark the channel closed; the sender that
    // now holds it still has to report.
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->sender_gone = true;
    channel_->changed.notify_all();
}

void BackendStoppedSender::send() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->sent = true;
    channel_->changed.notify_all();
}

BackendStoppedReceiver::BackendStoppedReceiver(std::shared_ptr<StoppedChannel> channel) : channel_(std::move(channel)) {}

std::optional<std::string> BackendStoppedReceiver::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(channel_->mutex);
    // The predicate makes a signal sent before the wait count at once and ignores spurious
    // wake-ups.
    channel_->changed.wait_for(lock, timeout, [&] { return channel_->sent || channel_->sender_gone; });
    // sent is tested first because a normal end sets both flags: send() and then the sender's
    // destructor.
    if (channel_->sent) return std::nullopt;
    if (channel_->sender_gone) return std::string("channel is empty and sending half is closed");
    return std::string("timed out waiting on channel");
}

std::pair<BackendStoppedSender, BackendStoppedReceiver> backend_stopped_channel() {
    auto channel = std::make_shared<StoppedChannel>();
    return {BackendStoppedSender(channel), BackendStoppedReceiver(channel)};
}

// ---- team configuration ---------------------------------------------------------------------

LoadedTeamConfig load_team_config(const fs::path& data_dir) {
    const fs::path path = data_dir / "team_config.json";
    std::error_code ec;
    // An absent file is no error: defaults and no failure text. A file that cannot be read or
    // parsed also gives defaults, but with the text, which backend_body uses to publish the team
    // service as in error.
    if (!fs::exists(fs::status(path, ec))) return {server::team::TeamConfig::defaults(), std::nullopt};
    std::string failure;
    try {
        const auto text = server::utils::storage::read_text_file(path);
        // The inner try keeps parse failures apart from read failures, so each message names the
        // right step. Anything but a std::system_error from the read passes on to the caller.
        try {
            return {json::read<server::team::TeamConfig>(text), std::nullopt};
        } catch (const std::exception& e) {
            failure = fmt::format("Failed to parse team config {}: {}", path.string(), e.what());
        }
    } catch (const std::system_error& e) {
        failure = fmt::format("Failed to read team config {}: {}", path.string(), e.code().message());
    }
    SPDLOG_ERROR("[Team] {}", failure);
    return {server::team::TeamConfig::defaults(), std::move(failure)};
}

// ---- the backend thread ---------------------------------------------------------------------

namespace {

struct BackendInputs {
    platform::AppHandle app;
    CancellationToken token;
};

// Serves until the backend token is cancelled, beside the team service manager, then stops both.
asio::awaitable<void> serve_backend(asio::io_context& ioc, BackendInputs in, server::team::TeamState team_state,
                                    std::optional<std::string> team_error, std::unique_ptr<http::Server> http_server,
                                    asio::ip::tcp::acceptor acceptor, fs::path data_dir) {
    print_out("[Velmor] Starting Team service manager...");
    // A token used as a one-shot event: cancelled when the manager's task has ended.
    CancellationToken manager_done;
    // The manager runs beside this coroutine, so its failure is logged in the completion handler
    // and does not end the HTTP server. manager_done is cancelled on success and failure alike, or
    // the wait at the end of this function would hang.
    asio::co_spawn(ioc, team_service_runtime::run_team_service_manager(in.app, team_state, in.token, std::move(team_error)),
                   [manager_done](std::exception_ptr error) {
                       if (error) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               SPDLOG_ERROR("[Velmor] Team service manager failed: {}", e.what());
                           } catch (...) {
                           }
                       }
                       manager_done.cancel();
                   });

    CancellationToken server_stopped;
    try {
        http_server->bind(std::move(acceptor));
        http_server->on_stopped([server_stopped] { server_stopped.cancel(); });
        http_server->run();
        co_await in.token.cancelled();
        // After stop() the coroutine waits for the callback, so http_server is not destroyed while
        // it is still stopping.
        http_server->stop();
        co_await server_stopped.cancelled();
    } catch (const std::exception& e) {
        server::routes::mcp::store::remove_runtime_file(data_dir);
        print_err(fmt::format("[Velmor] ERROR: Server error: {}", e.what()));
    }
    // After a normal stop the token is already cancelled. After an exception it may not be, and
    // without this call the team service manager would keep running and the next wait would not
    // end.
    in.token.cancel();
    co_await manager_done.cancelled();
    print_out("[Velmor] HTTP server stopped");
}

// The backend's main coroutine: when it ends, by return or by exception, the completion handler in
// backend_thread stops the whole io_context. File work goes through http::blocking so that it does
// not hold up the threads serving the context.
asio::awaitable<void> backend_body(asio::io_context& ioc, BackendInputs in) {
    namespace rs = runtime_services;
    print_out("[Velmor] Starting HTTP server...");
    const fs::path data_dir = app_utils::app_data_dir();
    auto make_dir = [data_dir] {
        std::error_code ec;
        fs::create_directories(data_dir, ec);
        return ec;
    };
    if (auto ec = co_await http::blocking(std::move(make_dir)))
        print_err(fmt::format("[Velmor] WARNING: Failed to create base dir: {}", ec.message()));

    auto read_config = [data_dir] { return server::routes::config::load_config(data_dir); };
    auto config = co_await http::blocking(std::move(read_config));
    auto read_team = [data_dir] { return load_team_config(data_dir); };
    auto team = co_await http::blocking(std::move(read_team));

    const std::uint16_t preferred = app_utils::backend_preferred_port();
    const std::uint16_t team_preferred = team_service_runtime::team_preferred_port();
    std::optional<std::string> starting = std::string("Backend is starting");
    co_await rs::set_backend_runtime(preferred, false, "starting", std::move(starting));
    {
        const bool lan = team.config.enabled;
        std::optional<std::string> note = team.error ? team.error
                                                     : std::optional<std::string>(lan ? "Team service is starting in LAN mode"
                                                                                      : "Team service is starting in localhost mode");
        co_await rs::set_team_runtime(team_preferred, false, lan, team.error ? "error" : "starting",
                                      lan ? "lan" : "localhost", std::move(note));
    }

    server::AppState state(std::move(config), data_dir);
    server::team::TeamState team_state(team.config, data_dir);
    // subscribe() is evaluated here, before the forwarder's coroutine first runs, so lines logged
    // from the next statement on find a subscriber.
    asio::co_spawn(ioc, server::logger::forward_logs(server::logger::get_log_sender().subscribe(), state), asio::detached);
    state.add_server_log("Velmor Server starting...");

    const auto target = server::runtime_target::from_env();
    auto http_server = std::make_unique<http::Server>(ioc, server::create_server_for_target(state, target, ioc.get_executor()));

    std::optional<app_utils::BoundListener> bound;
    // Keeps the failure text for after the catch block, because co_await is not allowed inside a
    // handler.
    std::string bind_error;
    try {
        bound.emplace(app_utils::bind_reusable_port_in_range(ioc.get_executor(), asio::ip::make_address_v4("127.0.0.1"),
                                                             preferred, 24));
    } catch (const std::system_error& e) {
        bind_error = e.what();
    }
    if (!bound) {
        const auto line = fmt::format(
            "Unable to start backend service. Preferred port {} is unavailable and fallback ports were exhausted. "
            "Error: {}",
            preferred, bind_error);
        print_err("[Velmor] " + line);
        state.add_server_log(line);
        // The error status releases callers of wait_for_runtime_service_info at their next poll
        // instead of letting them run into the time-out.
        co_await rs::set_backend_runtime_error(preferred, line, "port_unavailable");
        co_return;
    }

    // From here on the port actually bound is used: after a fallback it differs from the preferred
    // one, and the descriptor, the log and the MCP runtime file must agree on it.
    const std::uint16_t port = bound->address.port();
    std::optional<std::string> fallback_note;
    std::string line;
    if (bound->fallback) {
        line = fmt::format("Backend fallback to port {} after trying {}", port, app_utils::format_ports(bound->ports_tried));
        fallback_note = line;
    } else {
        line = fmt::format("Backend bound to preferred port {}", port);
    }
    print_out("[Velmor] " + line);
    state.add_server_log(line);
    co_await rs::set_backend_runtime(port, true, "ready", std::move(fallback_note));
    {
        const auto payload = json::write(boost::json::value(fmt::format("[INFO] HTTP server started on port {}", port)));
        in.app.emit("server-log", payload);
    }
    print_out(fmt::format("[Velmor] HTTP server started on http://127.0.0.1:{}", port));

    auto write_runtime = [data_dir, port] { server::routes::mcp::store::write_runtime_file(data_dir, port); };
    try {
        co_await http::blocking(std::move(write_runtime));
    } catch (const std::exception& e) {
        print_err(fmt::format("[Velmor] WARNING: Failed to write MCP runtime file: {}", e.what()));
    }

    co_await serve_backend(ioc, std::move(in), std::move(team_state), std::move(team.error), std::move(http_server),
                           std::move(bound->acceptor), data_dir);
}

void backend_thread(BackendInputs in, BackendStoppedSender stopped) {
    std::unique_ptr<asio::io_context> ioc;
    try {
        ioc = std::make_unique<asio::io_context>();
    } catch (const std::exception& e) {
        // The sender goes with this frame: the main thread sees a closed channel.
        print_err(fmt::format("[Velmor] FATAL: Failed to create the backend's async runtime: {}", e.what()));
        return;
    }
    auto work = asio::make_work_guard(*ioc);
    asio::co_spawn(*ioc, backend_body(*ioc, std::move(in)), [&](std::exception_ptr error) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                print_err(fmt::format("[Velmor] ERROR: Backend failed: {}", e.what()));
            } catch (...) {
            }
        }
        // Needed on success and failure alike: the work guard and the detached log forwarder would
        // otherwise keep the threads in run().
        ioc->stop();
    });
    // hardware_concurrency() may return 0, hence the floor of 2. This thread counts as one: with 8
    // reported, seven workers start and the eighth run() is the call below them.
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { ioc->run(); });
    ioc->run();
    for (auto& t : workers) t.join();
    // Tasks still pending (the log forwarder, a team server, open requests) end with the
    // runtime; a blocking job still running must not resume onto it.
    http::wait_for_blocking_jobs(std::chrono::milliseconds(500));
    // The guard refers to the context and has to go first. The signal comes last, so a confirmed
    // stop means that the context and its tasks are already gone.
    work.reset();
    ioc.reset();
    stopped.send();
}

}  // namespace

void spawn_backend_services(platform::AppHandle app, CancellationToken token, BackendStoppedSender stopped) {
    try {
        // Detached because the main thread waits through the channel, with a time limit that
        // join() does not have.
        std::thread(backend_thread, BackendInputs{std::move(app), std::move(token)}, std::move(stopped)).detach();
    } catch (const std::system_error& e) {
        print_err(fmt::format("[Velmor] FATAL: Failed to spawn the backend thread: {}", e.what()));
        std::abort();
    }
}

}  // namespace startup

// ---- desktop entry ---------------------------------------------------------------------------

namespace {

// Builds the shell's context on a short-lived thread with an 8 MiB stack, joined at once.
platform::Context context_on_large_stack() {
    // Lives in this frame and is handed to the thread by address, which works because the thread
    // is joined before the frame ends. An exception must not leave a pthread body, so its text
    // travels back in error.
    struct Job {
        std::optional<platform::Context> context;
        std::string error;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
            j->context = platform::generate_context(std::string(server::APP_VERSION));
        } catch (const std::exception& e) {
            j->error = e.what();
        }
        return nullptr;
    };
    const int rc = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(fmt::format("cannot start the context thread: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    if (!job.context) throw std::runtime_error(job.error);
    return std::move(*job.context);
}

int report_build_failure(const std::string& error) {
    const auto line = fmt::format("[Startup] Failed to build the Velmor Studio Pro application: {}", error);
    {
        const fs::path dir = app_utils::app_data_dir();
        // O_APPEND adds to earlier reports. The file is a best effort: if it cannot be opened, the
        // console line and the alert still follow.
        const int fd = ::open((dir / "startup_error.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const auto text = line + "\n";
            [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
            ::close(fd);
        }
    }
    print_err(line);
    native_alert::show_native_alert(
        fmt::format("{} - Startup Error", PRODUCT_NAME),
        fmt::format("应用启动失败，已写入日志：startup_error.log\n\n错误信息：\n{}\n\n请将该日志发送给开发者。", error), 2);
    // A start that did not come up is a failure to whoever launched it.
    return 1;
}

struct ExitResources {
    // Shared pointers, so that the copies of this struct held by the event callback refer to the
    // same token and receiver.
    std::shared_ptr<CancellationToken> token;
    std::shared_ptr<startup::BackendStoppedReceiver> stopped;
};

// The token is cancelled before the wait, since a serving backend stops only when asked, and the
// wait is capped at two seconds so that a stuck backend cannot hold up the exit for longer. The
// runtime file goes last, because a backend still starting up could write it again after an
// earlier removal.
void exit_order(const platform::AppHandle& app, const ExitResources& resources) {
    app.remove_tray(desktop_ipc::background::TRAY_ID);
    desktop_ipc::background::macos_activity::end_activity();
    resources.token->cancel();
    app_utils::kill_comfyui_processes();
    if (auto reason = resources.stopped->wait_for(std::chrono::seconds(2)))
        print_err("[Velmor] Backend did not confirm shutdown: " + *reason);
    server::routes::mcp::store::remove_runtime_file(app_utils::app_data_dir());
}

void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event, const ExitResources& resources) {
    using platform::RunEventKind;
    namespace bg = desktop_ipc::background;
    switch (event.kind) {
        case RunEventKind::Exit: exit_order(app, resources); return;
        case RunEventKind::Reopen: bg::show_main(app); return;
        case RunEventKind::MenuItem: break;
    }
    if (event.menu_id == "velmor-tray-open") {
        bg::show_main(app);
    } else if (event.menu_id == "velmor-tray-mini-studio") {
        app.emit_to("main", "velmor:mini-studio-open-request");
    } else if (event.menu_id == "velmor-tray-hide") {
        bg::enter_background(app);
    } else if (event.menu_id == "velmor-tray-quit") {
        app.exit(0);
    }
}

platform::Status setup_step(const platform::AppHandle& app, std::shared_ptr<std::optional<startup::BackendStoppedSender>> sender,
                            const CancellationToken& token, server::ServerRuntimeTarget target) {
    namespace bg = desktop_ipc::background;
    system_notifications::install(app);
    bg::ensure_tray(app);
    {
        std::error_code ignored;
        fs::remove(app_utils::app_data_dir() / bg::REOPEN_FILE, ignored);
    }
    try {
        std::thread([app] {
            // Linux limits a thread name to 15 characters; this one has 13.
            pthread_setname_np(pthread_self(), "velmor-reopen");
            bg::install(app);
        }).detach();
    } catch (const std::system_error&) {
    }
    // Blocks this step until the clean is done, and runs before the backend thread starts. Once
    // the marker names this version no folder is touched. Other runtime targets skip it.
    if (target == server::ServerRuntimeTarget::DesktopTauriAuth) runtime_cache::maintain_runtime_cache_for_current_version(app);
    // The slot is emptied once the sender has been moved out, so a second run of this step would
    // not start a second backend.
    if (*sender) {
        startup::spawn_backend_services(app, token, std::move(**sender));
        sender->reset();
    }
    if (auto window = app.get_webview_window("main"); window && window->is_webview_window()) {
        window->set_title(PRODUCT_NAME);
        window_icon::apply(*window);
        webkit_frame_rate::render_at_display_rate(*window);
    }
    return platform::Status::success();
}

}  // namespace

int run() {
    server::logger::init_logging();
    const auto target = server::runtime_target::from_env();
    print_out(fmt::format("[Velmor] Runtime target: {}", server::runtime_target::as_str(target)));

    int lock = -1;
    try {
        lock = app_utils::check_single_instance();
    } catch (const std::system_error& e) {
        // Not another instance: a lock file we cannot open is its own error, not "already running".
        print_err(fmt::format("[Velmor] ERROR: Cannot take the single-instance lock: {}", e.what()));
        native_alert::show_native_alert(PRODUCT_NAME, fmt::format("无法创建实例锁文件。\n\nCannot take the single-instance lock:\n{}", e.what()), 2);
        return 1;
    }
    // A negative value means that another instance holds the lock. That one is asked to come
    // forward, the alert appears only if the request fails, and the exit status is 0 either way.
    if (lock < 0) {
        if (!desktop_ipc::background::reopen_running_instance()) {
            native_alert::show_native_alert(
                PRODUCT_NAME, "应用程序已在运行中。\n\nThe application is already running.\n\n请关闭现有实例后再启动。", 1);
        }
        std::fflush(stdout);
        std::exit(0);
    }

    auto token = std::make_shared<CancellationToken>();
    auto [sender, receiver] = startup::backend_stopped_channel();
    // The sender sits in a shared slot because the setup closure captures by copy, yet the sender
    // is to be moved out just once.
    auto sender_slot = std::make_shared<std::optional<startup::BackendStoppedSender>>(std::move(sender));
    ExitResources resources{token, std::make_shared<startup::BackendStoppedReceiver>(std::move(receiver))};

    platform::ShellBuilder builder;
    builder.facility("dialog")
        .facility("http")
        .facility("fs")
        .facility("clipboard")
        .invoke_handler(desktop_ipc::handler)
        .setup([sender_slot, token, target](const platform::AppHandle& app) {
            return setup_step(app, sender_slot, *token, target);
        })
        .on_page_load(desktop_ipc::on_page_load)
        .on_window_event(desktop_ipc::on_window_event);

    platform::Context context;
    try {
        context = context_on_large_stack();
    } catch (const std::exception& e) {
        print_err(fmt::format("[Velmor] Failed to build the window shell's generated context: {}", e.what()));
        // This failure ends with status 101 and no alert; a failure in build() below goes through
        // report_build_failure and returns 1.
        std::exit(101);
    }

    std::optional<platform::ShellApp> app;
    try {
        app.emplace(builder.build(std::move(context)));
    } catch (const std::exception& e) {
        return report_build_failure(e.what());
    }
    app->run([resources](const platform::AppHandle& handle, const platform::RunEvent& event) {
        on_run_event(handle, event, resources);
    });
}

int main(int argc, char** argv) {
    // Recognised only as the first argument, and handled before run() because the bridge works
    // beside a running application, whose single-instance lock would turn this process away.
    if (argc > 1 && std::string_view(argv[1]) == "--mcp-stdio") return mcp_stdio::run_cli(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The value is the next argument, and ++i steps over it so that it is not read as an
        // option. As the last argument, with no value after it, the option is ignored.
        if (arg == "--data-dir" && i + 1 < argc) {
            app_utils::set_data_dir_override(argv[++i]);
        } else if (arg.rfind("--data-dir=", 0) == 0) {
            // The prefix is 11 characters long: --data-dir=/srv/v leaves /srv/v.
            app_utils::set_data_dir_override(std::string(arg.substr(11)));
        }
    }
    return run();
}

}  // namespace velmor::app

// The desktop application's start-up and exit: the entry point (`main`, which hands `--mcp-stdio`
// to the stdio bridge and otherwise runs the desktop application), the start-up order under the
// single-instance lock, the window shell's setup step and run-event handler, and the backend
// thread that serves the local HTTP backend on its own io_context.
//
// Thread safety: main() and run() belong to the process's main thread. The backend-stopped
// channel connects exactly one backend thread to the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/cancellation.hpp"
#include "platform/window_shell.hpp"
#include "server/team/team_config.hpp"

namespace velmor::app::startup {

// The backend's single "I have shut down" message to the main thread. The channel counts as
// disconnected once the sender is gone without having sent.
struct StoppedChannel;
class BackendStoppedSender {
public:
    explicit BackendStoppedSender(std::shared_ptr<StoppedChannel> channel);
    BackendStoppedSender(BackendStoppedSender&&) noexcept = default;
    BackendStoppedSender& operator=(BackendStoppedSender&&) noexcept = default;
    ~BackendStoppedSender();
    // Sends the message; later calls do nothing.
    void send();

private:
    std::shared_ptr<StoppedChannel> channel_;
};

class BackendStoppedReceiver {
public:
    explicit BackendStoppedReceiver(std::shared_ptr<StoppedChannel> channel);
    // Waits up to `timeout`; none when the message came, else the reason: "timed out waiting on
    // channel", or "channel is empty and sending half is closed".
    std::optional<std::string> wait_for(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<StoppedChannel> channel_;
};

std::pair<BackendStoppedSender, BackendStoppedReceiver> backend_stopped_channel();

struct LoadedTeamConfig {
    server::team::TeamConfig config;
    std::optional<std::string> error;  // "Failed to read/parse team config {path}: {error}"
};

// team_config.json in data_dir; the default configuration when it is missing, and also (with the
// failure text, logged as "[Team] ...") when it cannot be read or parsed. Blocking.
LoadedTeamConfig load_team_config(const std::filesystem::path& data_dir);

// Starts the backend thread and returns at once. The thread publishes the runtime descriptors,
// binds 127.0.0.1 from port 8023, writes the MCP runtime file, runs the team service manager,
// serves until `token` is cancelled, and then sends on `stopped`.
void spawn_backend_services(platform::AppHandle app, CancellationToken token, BackendStoppedSender stopped);

}  // namespace velmor::app::startup

namespace velmor::app {

// The desktop application. Returns the exit status only when it cannot start (the lock file
// failed, or the window shell could not be built); otherwise the process ends in the event loop.
int run();

// The executable's entry point: `--mcp-stdio` runs the stdio MCP bridge; anything else runs the
// desktop application (`--data-dir DIR` overrides the data directory).
int main(int argc, char** argv);

}  // namespace velmor::app

// Runs the backend in the foreground until SIGINT or SIGTERM: the data directory, config.json,
// the shared state, the log forwarder, the router for the run target, and 127.0.0.1 on the
// first free port from 8023 to 8047.
#pragma once

#include <filesystem>
#include <optional>

namespace velmor::app {

struct HeadlessOptions {
    std::filesystem::path data_dir;
    unsigned short first_port = 8023;
    unsigned short extra_ports = 24;
    int threads = 0;  // 0: one per core, at least 2
};

// The data directory: `--data-dir`, else VELMOR_STUDIO_DATA_DIR, else
// $XDG_DATA_HOME/VelmorStudioPro (default ~/.local/share/VelmorStudioPro).
std::filesystem::path resolve_data_dir(std::optional<std::filesystem::path> from_argument);

// Returns the process exit status.
int run_headless_backend(const HeadlessOptions& options);

}  // namespace velmor::app

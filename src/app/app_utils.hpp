// Process-level services that start-up and the servers share: the data directory (with the move
// of a folder of an older product name), the single-instance lock, termination of the ComfyUI
// process this application started, and listeners with address reuse on a preferred port or the
// next usable one of a range. The data directory functions may be called from any thread; the
// binding functions from a thread that runs the executor they are given.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::app::app_utils {

inline constexpr const char* APP_DIR_NAME = "VelmorStudioPro";

// Overrides the data directory for the whole process (the `--data-dir` argument). Call before
// any other thread starts.
void set_data_dir_override(std::filesystem::path dir);

// The data directory, created when missing, resolved anew on each call: the override, else
// VELMOR_STUDIO_DATA_DIR, else resolve_app_dir over the per-user data folder.
std::filesystem::path app_data_dir();

// base/VelmorStudioPro, or an older-named folder moved to that name (left in place, and used,
// when the move fails). Not created. Without a base, ".".
std::filesystem::path resolve_app_dir(const std::optional<std::filesystem::path>& base);

// The descriptor of `.instance.lock` holding an exclusive flock, or -1 when another instance
// holds it. A lock file that cannot be opened for another reason throws std::system_error.
int check_single_instance();

// Sends SIGTERM to the ComfyUI process this application started (server::state::COMFYUI_PID),
// when it is still this process's unreaped child, and clears the slot.
void kill_comfyui_processes();

// Test seam: VELMOR_BACKEND_PORT_BASE, read once, replaces the backend's preferred port 8023.
std::uint16_t backend_preferred_port();

struct BoundListener {
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ip::tcp::endpoint address;
    std::vector<std::uint16_t> ports_tried;  // in order, the bound one last
    bool fallback = false;                    // the bound port is not the preferred one
};

// A listening socket (SO_REUSEADDR, backlog 128) on the executor. Throws std::system_error.
boost::asio::ip::tcp::acceptor bind_reusable_port(boost::asio::any_io_executor executor,
                                                  const boost::asio::ip::tcp::endpoint& address);

// Tries preferred, preferred + 1, ..., preferred + extra (saturated at 65535, 0 skipped), going
// on only past "address in use" and "permission denied". Throws std::system_error with the last
// such error, another error at once, or "No available port found in fallback range" when no
// port was attempted.
BoundListener bind_reusable_port_in_range(boost::asio::any_io_executor executor, const boost::asio::ip::address& ip,
                                          std::uint16_t preferred, std::uint16_t extra);

// Formats ports as "[8023, 8024]".
std::string format_ports(const std::vector<std::uint16_t>& ports);

}  // namespace velmor::app::app_utils

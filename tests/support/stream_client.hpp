// A raw-socket client for large request bodies: the body is sent piece by piece, a file's bytes
// with sendfile, so the test process never holds it. Also the file fixtures such tests compare:
// a pseudo-random file written in pieces and SHA-256 digests read in pieces.
// Blocking; every call has a time-out. The free functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

struct BodyPiece {
    std::string text;                         // sent as it is, or
    std::optional<std::filesystem::path> file;  // the whole file, with sendfile
};

struct StreamAnswer {
    unsigned status = 0;  // 0 when no status line arrived
    std::string head;     // status line and header fields
    std::string body;
};

// Connects to 127.0.0.1:port, sends the pieces in order and reads until the server closes the
// connection (send "Connection: close") or `timeout` passed. A connection the server closed
// while the client was still sending is not an error: its answer is returned. With `half_close`
// the client shuts its side down after the pieces, as one that gave up mid-body would.
// Throws std::runtime_error when the connection cannot be made.
StreamAnswer stream_exchange(unsigned short port, const std::vector<BodyPiece>& pieces,
                             std::chrono::milliseconds timeout = std::chrono::seconds(120), bool half_close = false);

// Writes `size` pseudo-random bytes (fixed by `seed`) to path in 1 MiB writes; returns their
// SHA-256 in lower-case hex.
std::string write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed = 1);
std::string sha256_of_file(const std::filesystem::path& path);

// This process's resident memory and its peak, in bytes, from /proc/self/status.
std::uint64_t resident_bytes();
std::uint64_t peak_resident_bytes();
// Starts a new peak from the current resident size; false where the kernel does not allow it.
bool reset_peak_resident();

}  // namespace velmor::testing

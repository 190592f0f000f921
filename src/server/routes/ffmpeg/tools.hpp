// FFmpeg and FFprobe for every subsystem that runs them: finding the executables, and running
// an outside program with a fixed argument list (never through a shell) under a time limit.
//
// All functions block (run them on the blocking pool) and are safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::server::routes::ffmpeg {

// The application's own copy of `name` ("ffmpeg" or "ffprobe"):
// <per-user data folder, else home>/VelmorStudioPro/tools/ffmpeg/bin/<name>, while that is a
// regular file.
std::optional<std::filesystem::path> managed_ffmpeg_executable(const std::string& name);

// The command to run FFmpeg: the managed copy when its "-version" succeeds, else "ffmpeg" on the
// search path when that succeeds, else the first existing fixed location; none otherwise.
std::optional<std::string> find_ffmpeg();
std::optional<std::string> find_ffprobe();

struct ProgramRun {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
    std::string stdout_text;  // only when captured
};

// Runs `program` (a path, or a bare name looked up on PATH) with `args`; standard input and
// standard error go to the null device, standard output too unless captured. A run that
// outlasts `timeout` is killed.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout, bool capture_stdout = false);

}  // namespace velmor::server::routes::ffmpeg

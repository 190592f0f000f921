/*
 * Finds the FFmpeg programs and runs outside programs under a time limit. The search relies on the
 * runner: a candidate is tried by running it with "-version", and exit code 0 accepts it. The
 * runner forks a child in its own process group, polls for its output and its end by turns, and
 * kills the group at the deadline. Failures come back as values in ProgramRun, whose exit code
 * stays -1 unless the program ended normally.
 */
#include "server/routes/ffmpeg/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/dirs.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::ffmpeg {

namespace {

// A managed copy that exists but fails to run falls through to the search path. Each trial may
// take 20 seconds, so two hanging programs can block the caller for about 40.
std::optional<std::string> find_tool(const std::string& name) {
    if (auto managed = managed_ffmpeg_executable(name)) {
        auto text = utils::storage::utf8_lossy(managed->native());
        if (run_program(managed->string(), {"-version"}, std::chrono::seconds(20)).exit_code == 0) return text;
    }
    if (run_program(name, {"-version"}, std::chrono::seconds(20)).exit_code == 0) return name;
    // Reached when the bare name did not run, for instance because PATH lacks these folders.
    // Existence is enough here; nothing is run.
    for (const char* dir : {"/usr/local/bin/", "/opt/homebrew/bin/", "/usr/bin/"}) {
        std::error_code ec;
        std::filesystem::path p = std::string(dir) + name;
        if (std::filesystem::exists(p, ec)) return p.string();
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> managed_ffmpeg_executable(const std::string& name) {
    auto base = platform::dirs::data_home();
    // HOME stands in when there is no data folder. An empty HOME counts as unset, since it would
    // otherwise give a path relative to the working directory.
    if (!base) {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::nullopt;
        base = std::filesystem::path(home);
    }
    auto path = *base / "VelmorStudioPro" / "tools" / "ffmpeg" / "bin" / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

std::optional<std::string> find_ffmpeg() { return find_tool("ffmpeg"); }
std::optional<std::string> find_ffprobe() { return find_tool("ffprobe"); }

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout, bool capture_stdout) {
    ProgramRun run;
    std::vector<std::string> owned;
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into owned, which is complete by now; adding to it later could move the
    // strings and leave argv dangling.
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    if (capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) return run;
    pid_t pid = ::fork();
    if (pid < 0) {
        if (capture_stdout) { ::close(out[0]); ::close(out[1]); }
        return run;
    }
    // If the program cannot be executed the child exits with 127, so the caller sees a started run
    // with exit code 127. The group is set in both parent and child, so it exists whichever runs
    // first.
    if (pid == 0) {
        // Own process group, so that a time-out also ends whatever the program started.
        ::setpgid(0, 0);
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(capture_stdout ? out[1] : null_fd, 1);
        ::dup2(null_fd, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    run.started = true;
    ::setpgid(pid, pid);
    // The parent's write end has to go, or the pipe would never report end of file.
    if (capture_stdout) ::close(out[1]);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool exited = false;
    bool reading = capture_stdout;
    char buffer[4096];
    while (!exited) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.timed_out = true;
            break;
        }
        if (reading) {
            pollfd p{out[0], POLLIN, 0};
            // Waits at most 20 ms, so the deadline and the child's exit are still checked while
            // the program prints nothing.
            if (::poll(&p, 1, 20) > 0) {
                auto n = ::read(out[0], buffer, sizeof buffer);
                if (n > 0) run.stdout_text.append(buffer, static_cast<std::size_t>(n));
                else reading = false;
            }
        } else {
            ::usleep(5000);
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    // The child can exit with output still in the pipe, because the loop reads at most 4096 bytes
    // a round.
    if (exited && reading) {
        // Whatever is left in the pipe; a grandchild holding it open does not keep us here.
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        for (;;) {
            auto n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            run.stdout_text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (capture_stdout) ::close(out[0]);
    if (exited && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

}  // namespace velmor::server::routes::ffmpeg

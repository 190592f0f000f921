// The real velmor-studio executable started as a child process for start-up tests: its own HOME
// and XDG folders, a backend port range of its own (VELMOR_BACKEND_PORT_BASE), standard input for
// the shell's test events, and standard output and error collected for waiting on lines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app_utils.hpp"
#include "support/backend.hpp"

// Starts the studio executable with pipes on its three standard streams and gives tests the means
// to wait for output, send event lines and signals, and collect the exit status. Two reader
// threads append what the child prints to strings, and waiting callers are woken at each addition.
// PortRun finds a run of free ports and holds them until the test lets them go. StudioHome
// supplies the folders and the environment that keep a child apart from the user's own data. A
// test usually takes the ports, releases them, then starts the process with that environment.
extern char** environ;

namespace velmor::testing {

// The mutex guards out_, err_ and closed_pipes_, which the reader threads share with the caller.
// status_, pid_ and stdin_ are used without it, so one object belongs to one calling thread.
class StudioProcess {
public:
    // `env` entries replace the inherited ones; an empty value removes the variable.
    StudioProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps these descriptors out of children; dup2 clears the flag on the
        // copies at 0, 1 and 2. Otherwise a second child would inherit the first one's in[1], and
        // the first would not see the end of its input while the second lives.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // An inherited entry goes if its name, the part before the first '=', is a key of env.
            // Entries with an empty value are not added back below, which is how a variable gets
            // removed.
            if (!env.count(entry.substr(0, entry.find('=')))) envs.push_back(entry);
        }
        for (auto& [k, v] : env)
            if (!v.empty()) envs.push_back(k + "=" + v);
        std::vector<std::string> argv_s{VELMOR_STUDIO_EXE};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        // The pointers lead into the strings of argv_s and envs, so both vectors must be complete
        // by now and stay unchanged until posix_spawn returns.
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, VELMOR_STUDIO_EXE, &actions, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("cannot start " VELMOR_STUDIO_EXE);
        // The parent then closes the child's ends. A read reports end of file only when the last
        // write end is gone, so keeping out[1] or err[1] open would leave the pumps blocked and
        // the destructor stuck in join().
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        // One thread for each stream, so a child that fills one pipe is not held up while the
        // other is being read.
        readers_.emplace_back([this, fd = out[0]] { pump(fd, out_); });
        readers_.emplace_back([this, fd = err[0]] { pump(fd, err_); });
    }
    // A child not yet reaped is killed and waited for, which leaves no zombie and lets its pipes
    // close. The pumps then reach end of file and can be joined; destroying a joinable thread
    // would end the test program.
    ~StudioProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
        if (stdin_ >= 0) ::close(stdin_);
        for (auto& t : readers_) t.join();
    }

    pid_t pid() const { return pid_; }

    bool wait_stdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return wait_for(out_, text, timeout);
    }
    bool wait_stderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return wait_for(err_, text, timeout);
    }
    // Returns a copy made under the lock, since a pump may append to the string and move its
    // storage at the same moment.
    std::string out() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() {
        std::lock_guard lock(mutex_);
        return err_;
    }

    void send_line(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] auto n = ::write(stdin_, text.data(), text.size());
    }
    void signal(int sig) { ::kill(pid_, sig); }

    // The exit status (128 + signal number for a signalled end), or none at the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Polls every 10 ms without blocking. The result is kept in status_, because a process can
        // be reaped only once; later calls skip the loop and return the stored value.
        while (!status_) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                // An exit with 101 stays 101, while an end by SIGKILL (9) becomes 137.
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The last output may still sit in the pipes: read them to their end first.
        std::unique_lock lock(mutex_);
        // This wait is bounded too: with the default 20 seconds the whole call may last 25. If
        // something else still holds a pipe open by then, the status is returned all the same.
        changed_.wait_until(lock, deadline + std::chrono::seconds(5), [&] { return closed_pipes_ == 2; });
        return status_;
    }

private:
    void pump(int fd, std::string& into) {
        char buffer[4096];
        for (;;) {
            const auto n = ::read(fd, buffer, sizeof buffer);
            // Zero is the end of the stream and a negative value an error; both finish the thread.
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            into.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        ::close(fd);
        // Counted under the lock, so wait_exit cannot miss the change between testing its
        // condition and going to sleep.
        std::lock_guard lock(mutex_);
        ++closed_pipes_;
        changed_.notify_all();
    }
    bool wait_for(std::string& stream, const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // Searches everything collected since the start, so text that came before the call counts.
        // To wait for a second occurrence of the same text, this is not enough.
        return changed_.wait_for(lock, timeout, [&] { return stream.find(text) != std::string::npos; });
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::optional<int> status_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    int closed_pipes_ = 0;
    std::vector<std::thread> readers_;
};

// Holds `count` consecutive free loopback ports below the ephemeral range; release() frees them
// just before a child needs them.
class PortRun {
public:
    explicit PortRun(unsigned count) {
        std::mt19937 rng(std::random_device{}());
        // An attempt keeps its ports only if all of them bind. With count 3 and base 15000, a
        // taken 15002 leads to a new draw, and clear() gives 15000 and 15001 back.
        for (int attempt = 0; attempt < 500; ++attempt) {
            base_ = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(12000, 30000)(rng));
            held_.clear();
            try {
                for (unsigned i = 0; i < count; ++i)
                    held_.push_back(app::app_utils::bind_reusable_port(
                        ioc_.get_executor(), {boost::asio::ip::make_address_v4("127.0.0.1"), std::uint16_t(base_ + i)}));
                return;
            } catch (const std::system_error&) {
            }
        }
        throw std::runtime_error("no free port run");
    }
    std::uint16_t base() const { return base_; }
    void release(unsigned index) { held_.at(index).close(); }
    void release_all() {
        for (auto& a : held_) a.close();
    }

private:
    // Declared before held_, so the acceptors are destroyed before the context they use.
    boost::asio::io_context ioc_;
    std::uint16_t base_ = 0;
    std::vector<boost::asio::ip::tcp::acceptor> held_;
};

// A home of its own: data under home/data/VelmorStudioPro, caches under home/cache.
struct StudioHome {
    TempDir home;
    std::filesystem::path data_dir() const { return home / "data" / "VelmorStudioPro"; }
    // The three empty values remove variables that the developer's shell may have set, so they
    // cannot redirect the data folder, choose a target or force a failure.
    std::map<std::string, std::string> env(std::uint16_t port_base) const {
        return {{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()},
                {"VELMOR_BACKEND_PORT_BASE", std::to_string(port_base)},
                {"VELMOR_SHELL_STDIN_EVENTS", "1"},
                {"VELMOR_STUDIO_DATA_DIR", ""},
                {"VELMOR_RUNTIME_TARGET", ""},
                {"VELMOR_SHELL_TEST_FAIL", ""}};
    }
};

}  // namespace velmor::testing

// The runtime services in the real executable: the descriptors a start publishes, the team
// service beside the backend, the desktop command that reads them, and the web view cache
// maintenance on the shell's own cache folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "server/utils/storage.hpp"
#include "support/backend.hpp"
#include "support/test_client.hpp"
#include "ports.hpp"

// POSIX leaves this declaration to the program, and it must stand at global scope to name the C
// library's variable.
extern char** environ;

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Asks for 27 consecutive ports, base to base + 26. The call is qualified because this function
// hides the two-argument one of the same name.
unsigned pick_port_base() { return velmor::testing::pick_port_base(0, 26); }
using velmor::testing::port_free;

// velmor-studio started with its own environment; output goes to files the test reads.
class Studio {
public:
    // Starts the executable with the inherited environment overlaid by `env`. The argument and
    // environment strings are built before the fork, so the child only makes system calls until
    // execve replaces it.
    Studio(const fs::path& dir, std::map<std::string, std::string> env) : out_(dir / "stdout.log"), err_(dir / "stderr.log") {
        // Logs of an earlier run in the same folder must go before the fork. The child truncates
        // them too, but the parent could poll first and find the old run's text.
        fs::remove(out_);
        fs::remove(err_);
        int in[2];
        if (::pipe(in) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> entries;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            // Compares the part before '=', so an inherited "HOME=/x" is dropped when `env` has
            // HOME and the name appears only once.
            if (!env.count(std::string(kv.substr(0, kv.find('='))))) entries.emplace_back(kv);
        }
        for (auto& [k, v] : env) entries.push_back(k + "=" + v);
        // execve wants a null-terminated pointer array. The pointers refer into `entries`, which
        // must not change from here on.
        std::vector<char*> envp;
        for (auto& s : entries) envp.push_back(s.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::close(in[1]);
            char* argv[] = {const_cast<char*>(VELMOR_STUDIO_EXE), nullptr};
            ::execve(VELMOR_STUDIO_EXE, argv, envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        // The write end stays open for the life of the object, so the child does not see end of
        // input before the destructor closes it.
        stdin_ = in[1];
    }
    // Kills and collects the process only if its exit was not collected before; after that the
    // system may give the same process id to another process.
    ~Studio() {
        if (pid_ > 0 && !exit_status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
    }

    std::string out() const { return read(out_); }
    std::string err() const { return read(err_); }
    // Waits until standard output holds `text`; false after the time-out or when the process ended.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(text) != std::string::npos) return true;
            // The process may have printed between the read above and its exit, so the complete
            // output is searched once more before giving up.
            if (poll_exit()) return out().find(text) != std::string::npos;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void send_line(const std::string& line) {
        std::string l = line + "\n";
        (void)!::write(stdin_, l.data(), l.size());
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // Returns the exit status, or nothing when the process is still running at the deadline; it
    // does not kill the process.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!poll_exit() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return exit_status_;
    }

private:
    // Collects the exit once and keeps it, because a second waitpid on a collected child fails.
    // Death by a signal is stored as 128 plus its number, as shells do: SIGKILL (9) gives 137.
    bool poll_exit() {
        if (exit_status_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_.has_value();
    }
    // A log that does not exist yet reads as empty text, so polling may start before the child has
    // opened its files.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path out_, err_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    // Also the flag that the child has been collected: poll_exit and the destructor leave the
    // process alone once it is set.
    std::optional<int> exit_status_;
};

class RuntimeProcess : public ::testing::Test {
protected:
    // Keeps all folders inside dir_. The target is set even when empty, so a value inherited from
    // the developer's shell cannot reach the child.
    std::map<std::string, std::string> env(const std::string& target = "") {
        std::map<std::string, std::string> e{{"VELMOR_STUDIO_DATA_DIR", data_dir().string()},
                                             {"XDG_DATA_HOME", (dir_ / "share").string()},
                                             {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                             {"HOME", dir_.path().string()},
                                             {"VELMOR_BACKEND_PORT_BASE", std::to_string(base_)},
                                             {"VELMOR_SHELL_STDIN_EVENTS", "1"},
                                             {"VELMOR_RUNTIME_TARGET", target}};
        return e;
    }
    fs::path data_dir() const { return dir_ / "data"; }
    fs::path cache_dir() const { return dir_ / "cache" / "com.velmor.studio.pro"; }
    // Builds only the beginning of a printed descriptor line, with the JSON object left open so
    // that callers can append further fields such as ",\"message\":...". "healthy" is true for
    // "ready" and false for other statuses; an empty status ends the text after the base URL.
    std::string descriptor(const std::string& service, unsigned port, const std::string& status) const {
        return fmt::format("[RuntimeServices] {} {{\"host\":\"127.0.0.1\",\"port\":{},\"baseUrl\":\"http://127.0.0.1:{}\",",
                           service, port, port) +
               (status.empty() ? "" : "\"healthy\":" + std::string(status == "ready" ? "true" : "false") +
                                          ",\"status\":\"" + status + "\"");
    }

    TempDir dir_;
    // Picked once per test, so a second start within one test uses the same ports.
    unsigned base_ = pick_port_base();
};

TEST_F(RuntimeProcess, DescriptorsGoFromStartingToReadyAndTheCommandReadsThem) {
    Studio studio(dir_.path(), env());
    const auto ready = descriptor("backend", base_, "ready");
    ASSERT_TRUE(studio.wait_for(ready)) << studio.out() << studio.err();
    ASSERT_TRUE(studio.wait_for(descriptor("team", base_ + 1, "ready") + ",\"bindScope\":\"localhost\"")) << studio.out();
    // The line is printed just after the descriptor is stored; wait for it rather than race it.
    ASSERT_TRUE(studio.wait_for(fmt::format("[Velmor] Team service started on http://127.0.0.1:{}", base_ + 1)))
        << studio.out();
    const auto out = studio.out();
    const auto starting = out.find(descriptor("backend", base_, "starting") + ",\"message\":\"Backend is starting\"");
    ASSERT_NE(starting, std::string::npos) << out;
    // Offsets in the log stand for time: the starting line must come before the ready line.
    // wait_for has already seen `ready`, so the right side is a real position and not npos.
    EXPECT_LT(starting, out.find(ready));
    const auto team_starting = out.find(descriptor("team", base_ + 1, "starting") +
                                        ",\"message\":\"Team service is starting in localhost mode\"");
    EXPECT_NE(team_starting, std::string::npos) << out;
    EXPECT_LT(team_starting, out.find(descriptor("team", base_ + 1, "ready")));
    EXPECT_NE(out.find(fmt::format("[Velmor] Team service started on http://127.0.0.1:{} (scope: localhost, status: ready)",
                                   base_ + 1)),
              std::string::npos);
    EXPECT_EQ(get(fmt::format("http://127.0.0.1:{}/healthz", base_)).status, 200u);
    // A 404 is enough here, as it proves that an HTTP server answers on the team port.
    EXPECT_EQ(get(fmt::format("http://127.0.0.1:{}/api/team/x", base_ + 1)).status, 404u);

    studio.send_line("invoke get_runtime_service_info {}");
    // The quoted key and colon occur in the command's reply but not in the "[RuntimeServices]
    // backend {" lines, so earlier output cannot satisfy this wait.
    EXPECT_TRUE(studio.wait_for(fmt::format("\"backend\":{{\"host\":\"127.0.0.1\",\"port\":{},", base_))) << studio.out();

    studio.signal(SIGTERM);
    // Zero means the process handled SIGTERM and left normally; being killed by it would give 143.
    EXPECT_EQ(studio.wait_exit(), 0);
}

// The other targets are covered beside the start-up tests; here a real entry in the shell's cache
// folder goes on the first start of the version and stays on the next.
TEST_F(RuntimeProcess, ShellCacheFolderIsCleanedOnTheFirstStartOfAVersion) {
    const auto cache = cache_dir() / "Code Cache";
    // Puts the cache folder back, runs the executable until the backend is ready and stops it. The
    // output is read after the exit, so it is complete, and it holds this run only because Studio
    // removes the old logs.
    auto run_once = [&](const std::string& target) {
        fs::create_directories(cache / "js");
        Studio studio(dir_.path(), env(target));
        EXPECT_TRUE(studio.wait_for(descriptor("backend", base_, "ready"))) << studio.out() << studio.err();
        studio.signal(SIGTERM);
        EXPECT_EQ(studio.wait_exit(), 0);
        return studio.out();
    };
    auto first = run_once("");
    // Only "Code Cache" was created under the cache folder, hence the count of 1.
    EXPECT_NE(first.find("[RuntimeCache] cleaned 1 runtime cache entries for app version 1.0.40"), std::string::npos)
        << first;
    EXPECT_FALSE(fs::exists(cache));
    const auto marker = server::utils::storage::read_text_file(data_dir() / "runtime_cache_maintenance.json");
    EXPECT_NE(marker.find("\"last_cleaned_app_version\": \"1.0.40\""), std::string::npos) << marker;

    // Both runs share the data folder, so this start finds the marker for 1.0.40 written by the
    // first and must neither log a clean nor touch the recreated folder.
    auto second = run_once("desktop-tauri-auth");
    EXPECT_EQ(second.find("[RuntimeCache]"), std::string::npos) << second;
    EXPECT_TRUE(fs::exists(cache));
}

}  // namespace
}  // namespace velmor::testing

// Start-up of the real desktop executable: the time from spawning velmor-studio to its first
// answer on /healthz, and its resident memory after a second of idling, each run on a fresh data
// directory and a port range of its own. The executable is looked up beside this program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {
namespace fs = std::filesystem;

// Resolves the link to the running program, so the lookup does not depend on the current
// directory.
fs::path studio_exe() { return fs::read_symlink("/proc/self/exe").parent_path() / "velmor-studio"; }

// Tests a port by binding it on loopback and closing it at once; the answer holds for that moment
// only.
bool port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// One GET /healthz; true on a 200.
bool healthz(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stays false when the connection is refused, which is the normal case while the program is
    // still starting.
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[64] = {};
            // The expected prefix is 12 characters long, so a shorter read cannot match. Reading
            // at most 63 bytes into a zeroed buffer of 64 keeps it terminated for the string
            // conversion.
            ok = ::read(fd, buffer, sizeof buffer - 1) > 12 && std::string(buffer).rfind("HTTP/1.1 200", 0) == 0;
        }
    }
    ::close(fd);
    return ok;
}

// Finds the VmRSS line and parses what follows the colon; stol skips the padding and stops at the
// unit, so "VmRSS:   51200 kB" gives 51200. Returns -1 if there is no such line, as for a process
// that has exited.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void BM_StartToHealthz(benchmark::State& state) {
    const auto exe = studio_exe().string();
    std::mt19937 rng(std::random_device{}());
    double rss_total = 0;
    for (auto _ : state) {
        // Choosing ports and preparing the directory, environment and redirections stay out of the
        // measured time.
        state.PauseTiming();
        int port = 0;
        // Tries up to 200 random ports and stops at the first whose successor is free too.
        for (int i = 0; i < 200 && !port; ++i) {
            int p = std::uniform_int_distribution<int>(12000, 30000)(rng);
            if (port_free(p) && port_free(p + 1)) port = p;
        }
        const auto home = fs::temp_directory_path() / ("velmor-bench-" + std::to_string(::getpid()) + "-" + std::to_string(port));
        fs::create_directories(home);
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) env_s.push_back(*e);
        env_s.push_back("HOME=" + home.string());
        env_s.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env_s.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
        env_s.push_back("VELMOR_BACKEND_PORT_BASE=" + std::to_string(port));
        std::vector<char*> envp;
        // The pointers refer into the strings of env_s, so they are taken only after the last
        // push_back; growing the vector later could leave them dangling.
        for (auto& e : env_s) envp.push_back(e.data());
        // The spawn call finds the end of the environment by this null pointer.
        envp.push_back(nullptr);
        std::string arg0 = exe;
        char* argv[] = {arg0.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        state.ResumeTiming();

        pid_t pid = -1;
        if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
            state.SkipWithError("cannot start velmor-studio");
            break;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool ready = false;
        // Polls about every millisecond, so the measured time can overshoot the true one by
        // roughly that much plus a request.
        while (!(ready = healthz(port)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

        state.PauseTiming();
        posix_spawn_file_actions_destroy(&actions);
        if (!ready) state.SkipWithError("no answer on /healthz");
        // Lets the program settle, untimed, before its memory is read.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rss_total += static_cast<double>(resident_kib(pid));
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Runs after waitpid, when the child can no longer write into the directory.
        fs::remove_all(home);
        state.ResumeTiming();
    }
    // Divides the sum by the iteration count, giving the mean resident size per start.
    state.counters["idle_rss_kib"] = benchmark::Counter(rss_total, benchmark::Counter::kAvgIterations);
}
// Wall time is needed because the work happens in another process, whose CPU time this one does
// not count.
BENCHMARK(BM_StartToHealthz)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

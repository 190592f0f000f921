/*
 * Replaces a program with a generated shell script and uses a temporary folder as the only link
 * between the two sides. The script reads its answers from files in that folder and writes one
 * numbered subfolder per run, and calls() turns those subfolders back into ProgramCall values.
 * Nothing is cached in the object, so each query reads the disk again.
 */
#include "support/fake_program.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmor::testing {

namespace {

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_all(const std::filesystem::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Makes one sh word of any text: a quote inside closes the string, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// The script is installed before PATH changes, so the name can be run as soon as it can be found.
// The process id and clock ticks in the folder name keep parallel test processes apart.
FakeProgram::FakeProgram(std::string name, ProgramScript script) : name_(std::move(name)) {
    auto base = std::filesystem::temp_directory_path() /
                fmt::format("velmor-fake-{}-{}-{}", name_, ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(base / "bin");
    std::filesystem::create_directories(base / "calls");
    root_ = base;
    set_script(script);
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    auto path = (root_ / "bin").string() + (old_path_ ? ":" + *old_path_ : "");
    ::setenv("PATH", path.c_str(), 1);
}

FakeProgram::~FakeProgram() {
    if (old_path_) {
        ::setenv("PATH", old_path_->c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

// Output texts go into files that the script copies with cat, so they need no shell quoting.
// Arguments are stored with a NUL after each, which keeps spaces, newlines and empty arguments
// intact. The done mark comes before the delay and the extra commands, so a run is visible to
// calls() while it is still sleeping. With read_stdin, the mark waits until the caller closes
// standard input. A delay of 1500 ms becomes "sleep 1.500".
void FakeProgram::set_script(const ProgramScript& script) {
    write_all(root_ / "stdout", script.stdout_text);
    write_all(root_ / "stderr", script.stderr_text);
    auto root = quote(root_.string());
    // Each run claims the next free numbered folder (mkdir is atomic, so concurrent runs never
    // share one) and marks it done once its record is complete.
    std::string body = fmt::format(
        "#!/bin/sh\n"
        "root={0}\n"
        "i=0\n"
        "while ! mkdir \"$root/calls/$i\" 2>/dev/null; do i=$((i+1)); done\n"
        "d=\"$root/calls/$i\"\n"
        ": > \"$d/args\"\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/args\"; done\n"
        "{1}\n"
        ": > \"$d/done\"\n"
        "{2}\n"
        "{3}\n"
        "cat \"$root/stdout\"\n"
        "cat \"$root/stderr\" >&2\n"
        "exit {4}\n",
        root, script.read_stdin ? "cat > \"$d/stdin\"" : ": > \"$d/stdin\"",
        script.delay.count() > 0 ? fmt::format("sleep {:.3f}", script.delay.count() / 1000.0) : std::string(":"),
        script.shell.empty() ? std::string(":") : script.shell, script.exit_code);
    auto exe = path();
    auto tmp = exe;
    tmp += ".new";
    // Permissions are set on the temporary name, so the final name never refers to a half-written
    // or non-executable file.
    write_all(tmp, body);
    std::filesystem::permissions(tmp, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec);
    std::filesystem::rename(tmp, exe);  // a run in progress keeps the old script
}

std::filesystem::path FakeProgram::path() const { return root_ / "bin" / name_; }

std::vector<ProgramCall> FakeProgram::calls() const {
    std::vector<ProgramCall> out;
    // Folder numbers have no gaps, so the first absent one ends the scan. An unfinished run is
    // skipped, not waited for: with 0 and 2 done and 1 in progress, the result has two entries.
    for (std::size_t i = 0;; ++i) {
        auto dir = root_ / "calls" / std::to_string(i);
        if (!std::filesystem::exists(dir)) break;
        if (!std::filesystem::exists(dir / "done")) continue;  // still being recorded
        ProgramCall call;
        std::string args = read_all(dir / "args");
        std::size_t start = 0;
        // Each NUL ends one argument, so "a\0\0" yields "a" and an empty string.
        for (std::size_t at; (at = args.find('\0', start)) != std::string::npos; start = at + 1) {
            call.args.push_back(args.substr(start, at - start));
        }
        call.stdin_data = read_all(dir / "stdin");
        out.push_back(std::move(call));
    }
    return out;
}

std::vector<ProgramCall> FakeProgram::wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto got = calls();
    // The runs are separate processes that cannot signal this object, hence the polling. The check
    // before the loop means that even a zero timeout looks once.
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = calls();
    }
    if (got.size() < n) {
        ADD_FAILURE() << "fake program " << name_ << ": waited " << timeout.count() << " ms for " << n
                      << " runs, got " << got.size();
    }
    return got;
}

}  // namespace velmor::testing

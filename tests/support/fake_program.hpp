// FakeProgram: a stand-in for an outside program (ffmpeg, a CLI tool) found through PATH.
//
// It installs an executable /bin/sh script of the given name in a private temporary folder and
// puts that folder first on PATH for this process until it is destroyed (PATH is then restored).
// Each run records its arguments and standard input and answers with the scripted standard
// output, standard error, delay and exit status. Construct and destroy on the test's thread;
// calls() and wait_for_calls() may be used from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

struct ProgramScript {
    std::string stdout_text{};
    std::string stderr_text{};
    int exit_code = 0;
    std::chrono::milliseconds delay{0};  // before answering
    bool read_stdin = true;              // record standard input (the caller must close it)
    // Extra sh commands run before answering, with the arguments in "$@", for example to create
    // the output file a caller expects: 'for last; do :; done; : > "$last"'.
    std::string shell{};
};

struct ProgramCall {
    std::vector<std::string> args;  // without the program name
    std::string stdin_data;
};

class FakeProgram {
public:
    FakeProgram(std::string name, ProgramScript script = {});
    ~FakeProgram();
    FakeProgram(const FakeProgram&) = delete;
    FakeProgram& operator=(const FakeProgram&) = delete;

    // Changes the answer of later runs.
    void set_script(const ProgramScript& script);
    std::filesystem::path path() const;  // the installed executable
    std::vector<ProgramCall> calls() const;
    // Fails the test with a message when fewer than n runs were recorded in time.
    std::vector<ProgramCall> wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    std::string name_;
    std::filesystem::path root_;
    std::optional<std::string> old_path_;
};

}  // namespace velmor::testing

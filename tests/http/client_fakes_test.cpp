// The fake program harness used by tests of code that starts outside programs.
#include <gtest/gtest.h>

#include "support/fake_program.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmor::testing {
namespace {

std::pair<int, std::string> run_shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {-1, out};
    char buf[256];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    // WEXITSTATUS has a meaning only after a normal exit, so a shell ended by a signal gives -1,
    // as a failed popen does.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(FakeProgram, RecordsArgumentsAndStdinAndAnswersAsScripted) {
    std::string old_path = std::getenv("PATH");
    {
        ProgramScript script;
        script.stdout_text = "ffmpeg version fake\n";
        script.stderr_text = "warning\n";
        script.exit_code = 3;
        // The empty loop leaves the final argument in `last`, so the fake creates the file named
        // at the end of the command line, here out.mp4.
        script.shell = "for last; do :; done; : > \"$last\"";
        FakeProgram ffmpeg("ffmpeg", script);
        auto out_file = ffmpeg.path().parent_path().parent_path() / "out.mp4";
        auto [code, out] = run_shell("printf 'in put' | ffmpeg -i 'a b.mp4' -y '" + out_file.string() + "' 2>/dev/null");
        EXPECT_EQ(code, 3);
        EXPECT_EQ(out, "ffmpeg version fake\n");
        EXPECT_TRUE(std::filesystem::exists(out_file));

        auto calls = ffmpeg.wait_for_calls(1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-i", "a b.mp4", "-y", out_file.string()}));
        EXPECT_EQ(calls[0].stdin_data, "in put");

        script.exit_code = 0;
        script.stdout_text = "it's done";
        script.shell.clear();
        ffmpeg.set_script(script);
        EXPECT_EQ(run_shell("ffmpeg x </dev/null").second, "it's done");
        EXPECT_EQ(ffmpeg.calls().size(), 2u);
    }
    EXPECT_EQ(std::string(std::getenv("PATH")), old_path);
}

}  // namespace
}  // namespace velmor::testing

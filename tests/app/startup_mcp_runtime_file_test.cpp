// The MCP runtime file: private, naming this process, removed only by its writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "server/mod.hpp"
#include "server/routes/mcp/store.hpp"
#include "server/utils/storage.hpp"
#include "support/backend.hpp"

namespace velmor::server::routes::mcp::store {
namespace {
namespace fs = std::filesystem;
using velmor::testing::TempDir;

// Exercises the writing and removal of the MCP runtime file in a temporary folder, checking its
// content, its permission bits and the report of a failed write. The tests call both functions
// inside this process, so the recorded pid can be compared with getpid(). Removal is then tried on
// records this process did not write, which have to stay.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(McpRuntimeFile, WrittenPrivateAndRemovedByItsWriter) {
    TempDir dir;
    write_runtime_file(dir.path(), 8031);
    const auto path = dir / "mcp" / "runtime.json";
    auto record = utils::storage::load_json<McpRuntimeFile>(path);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->port, 8031);
    EXPECT_EQ(record->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(record->version, APP_VERSION);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir / "mcp"), 0700u);
    remove_runtime_file(dir.path());
    EXPECT_FALSE(fs::exists(path));
}

TEST(McpRuntimeFile, LeavesOtherProcessesFilesAlone) {
    TempDir dir;
    fs::create_directories(dir / "mcp");
    const auto path = dir / "mcp" / "runtime.json";
    // Three contents that must survive: a record with pid 1, text that is not JSON, and an object
    // without a pid.
    for (const char* text : {R"({"port":8023,"pid":1,"version":"1.0.0"})", "not json", R"({"port":8023})"}) {
        // The unnamed stream closes at the semicolon, so the text is on disk before removal looks
        // at it.
        std::ofstream(path) << text;
        remove_runtime_file(dir.path());
        EXPECT_TRUE(fs::exists(path)) << text;
    }
    remove_runtime_file(dir / "missing");  // no file at all: nothing happens
}

TEST(McpRuntimeFile, WriteFailureIsReported) {
    TempDir dir;
    // A regular file named mcp blocks the creation of a folder with that name.
    std::ofstream(dir / "mcp") << "a file where the folder should be";
    EXPECT_THROW(write_runtime_file(dir.path(), 8023), std::system_error);
}

}  // namespace
}  // namespace velmor::server::routes::mcp::store

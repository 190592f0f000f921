#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/utils/error.hpp"
#include "server/utils/path_security.hpp"
#include "support/files.hpp"

namespace velmor::server::utils::path_security {
namespace {

using velmor::testing::TempDir;

namespace fs = std::filesystem;

// The refusal's message, or nullopt when the path is accepted (it must come back unchanged).
std::optional<std::string> refusal(const fs::path& path, bool allow_overwrite) {
    try {
        auto out = validate_file_save_path(path, allow_overwrite);
        EXPECT_EQ(out.native(), path.native());
        return std::nullopt;
    } catch (const error::AppError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_FALSE(e.hint || e.code || e.details || e.user_message);
        return e.message();
    }
}

TEST(SavePathValidation, Cases) {
    TempDir tmp;
    const auto& t = tmp.path();
    std::ofstream(t / "existing.mp4") << "x";
    std::ofstream(t / "plain") << "x";
    fs::create_directory(t / "folder");
    fs::create_directory(t / "real");
    fs::create_directory_symlink(t / "real", t / "linked");
    fs::create_symlink(t / "existing.mp4", t / "link.mp4");
    fs::create_directory_symlink("/etc", t / "to_etc");

    struct Case {
        fs::path path;
        bool allow_overwrite;
        std::optional<std::string> message;
    };
    const std::string nul_path("/tmp/a\0b.png", 12);
    for (const auto& [path, allow, message] : std::initializer_list<Case>{
             {"relative/file.png", true, "保存路径必须是绝对路径"},
             {"", true, "保存路径必须是绝对路径"},
             {fs::path(nul_path), true, "保存路径包含非法字符"},
             {"/Users/a/../b/out.zip", true, "保存路径不允许包含相对路径组件"},
             {t / ".." / "x.zip", true, "保存路径不允许包含相对路径组件"},
             {"/", true, "保存路径缺少文件名"},
             {"/etc/hosts.bak", true, "不允许写入系统目录"},
             {fs::canonical("/etc") / "x.conf", true, "不允许写入系统目录"},
             {"/usr/local/out.png", true, "不允许写入系统目录"},
             {"/var/tmp/out.png", true, "不允许写入系统目录"},
             {"/run/out.png", true, "不允许写入系统目录"},
             {t / "to_etc" / "x.conf", true, "不允许写入系统目录"},
             {t / "missing" / "x.png", true, "保存路径的目录不存在"},
             {t / "plain" / "x.png", true, "无法访问保存路径：Not a directory"},
             {t / "new.png", false, std::nullopt},
             {t / "." / "new.png", false, std::nullopt},
             {t / "existing.mp4", true, std::nullopt},
             {t / "existing.mp4", false, "目标文件已存在"},
             {t / "folder", true, "目标必须是普通文件"},
             {t / "folder", false, "目标文件已存在"},
             {t / "link.mp4", true, "目标必须是普通文件"},
             {"/dev/null", true, "不允许写入系统目录"},
             {t / "linked" / "out.png", false, std::nullopt},
         }) {
        EXPECT_EQ(refusal(path, allow), message) << path << " allow=" << allow;
    }
}

TEST(SavePathValidation, BlockedParentsCompareWholeComponents) {
    EXPECT_TRUE(is_blocked_save_parent("/etc"));
    EXPECT_TRUE(is_blocked_save_parent("/etc/ssl"));
    EXPECT_TRUE(is_blocked_save_parent("/usr/lib"));
    EXPECT_FALSE(is_blocked_save_parent("/etcetera"));
    EXPECT_FALSE(is_blocked_save_parent("/usrlocal"));
    EXPECT_FALSE(is_blocked_save_parent("/"));
    EXPECT_FALSE(is_blocked_save_parent(fs::temp_directory_path()));
}

}  // namespace
}  // namespace velmor::server::utils::path_security

/*
 * Decides whether a path picked by the user may be written to. The path's text and components are
 * checked first, then its parent is resolved on disk and compared with the blocked system folders,
 * and last the target itself is examined. The order matters: the folder comparison needs a
 * canonical parent, which exists only once the parent has been resolved.
 */
#include "server/utils/path_security.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::utils::path_security {

namespace fs = std::filesystem;
using error::AppError;

namespace {

// /etc to /boot keep writes out of configuration and kernel interfaces; the rest hold
// installed programs, libraries and daemon state, which a user's save never belongs in either.
constexpr std::array<const char*, 12> BLOCKED = {"/etc", "/sys", "/proc", "/dev",  "/boot", "/usr",
                                                 "/bin", "/sbin", "/lib", "/lib64", "/var", "/run"};

// Compares whole components: /usr/local lies within /usr, but /usrdata does not, since its first
// part differs. A path also lies within itself.
bool is_within(const fs::path& path, const fs::path& root) {
    auto p = storage::path_components(path);
    auto r = storage::path_components(root);
    // The size test also keeps std::equal from reading past the end of p.parts.
    if (p.absolute != r.absolute || p.parts.size() < r.parts.size()) return false;
    return std::equal(r.parts.begin(), r.parts.end(), p.parts.begin());
}

}  // namespace

bool is_blocked_save_parent(const fs::path& canonical) {
    for (const char* entry : BLOCKED) {
        std::error_code ec;
        // The argument has its links resolved, so the entries must be resolved too. Where /bin
        // links to /usr/bin, the unresolved text "/bin" would match nothing.
        auto resolved = fs::canonical(entry, ec);
        if (ec) continue;
        if (is_within(canonical, resolved)) return true;
    }
    return false;
}

fs::path validate_file_save_path(const fs::path& path, bool allow_overwrite) {
    if (!path.is_absolute()) throw AppError::bad_request("保存路径必须是绝对路径");
    const std::string text = storage::utf8_lossy(path.native());
    // A path can hold a NUL byte, but system calls stop at it and would act on a shorter path than
    // the one checked.
    if (text.find('\0') != std::string::npos) throw AppError::bad_request("保存路径包含非法字符");
    const auto components = storage::path_components(path);
    if (std::find(components.parts.begin(), components.parts.end(), "..") != components.parts.end())
        throw AppError::bad_request("保存路径不允许包含相对路径组件");
    auto name = storage::final_name(path);
    if (!name) throw AppError::bad_request("保存路径缺少文件名");
    auto name_text = storage::utf8_lossy(*name);
    if (name_text.empty() || name_text == "." || name_text == ".." ||
        name_text.find('\0') != std::string::npos)
        throw AppError::bad_request("保存路径缺少有效文件名");
    auto parent = storage::parent_of(path);
    if (!parent) throw AppError::bad_request("保存路径非法");
    std::error_code ec;
    // Following links here means that a parent linking into /etc is judged by its real location.
    auto canonical_parent = fs::canonical(*parent, ec);
    if (ec) throw AppError::bad_request("保存路径的目录不存在");
    if (is_blocked_save_parent(canonical_parent)) throw AppError::bad_request("不允许写入系统目录");

    // Does not follow a link at the target, so a link shows up as a link and fails the
    // regular-file test below, and a dangling one still counts as existing.
    auto status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw AppError::bad_request("无法访问保存路径：" + ec.message());
    // A missing target may be reported through ec or through the type alone; both mean the name is
    // free.
    if (ec || status.type() == fs::file_type::not_found) return path;
    if (allow_overwrite) {
        if (status.type() == fs::file_type::regular) return path;
        throw AppError::bad_request("目标必须是普通文件");
    }
    throw AppError::bad_request("目标文件已存在");
}

}  // namespace velmor::server::utils::path_security

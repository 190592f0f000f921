// The file picker's listings: mounted local volumes and the entries of one folder.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <unicode/unistr.h>

#include "http/blocking.hpp"
#include "json/json.hpp"
#include "server/routes/file/handlers.hpp"
#include "server/routes/file/paths.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::file {

struct DriveInfo {
    std::string path;
    std::string name;
};

// Built from the entry itself without following links, so a symbolic link to a folder has is_dir
// false.
struct FileEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
};

struct ListDirQuery {
    std::string path;
};

}  // namespace velmor::server::routes::file

namespace velmor {
namespace fr = server::routes::file;
// Specialisations of a template from velmor::json must stand in an enclosing namespace and before
// their first use, so the inner namespace is closed here and reopened for the handlers.
template <>
inline constexpr auto json::form<fr::DriveInfo> =
    json::record(json::field("path", &fr::DriveInfo::path), json::field("name", &fr::DriveInfo::name));
template <>
inline constexpr auto json::form<fr::FileEntry> =
    json::record(json::field("name", &fr::FileEntry::name), json::field("path", &fr::FileEntry::path),
                 json::field("is_dir", &fr::FileEntry::is_dir));
template <>
inline constexpr auto json::form<fr::ListDirQuery> = json::record(json::field("path", &fr::ListDirQuery::path));
}  // namespace velmor

namespace velmor::server::routes::file {
namespace {

// /proc/mounts escapes blanks and a few other bytes as \ooo.
std::string unescape_mount_field(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash counts as an escape only with a digit behind it and three characters left;
        // otherwise it is copied as it stands. "My\040Disk" turns into "My Disk", since octal 040
        // is 32, the blank.
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Labels of block devices, by the canonical device path.
std::map<std::string, std::string> device_labels() {
    std::map<std::string, std::string> labels;
    std::error_code ec;
    // A system without this folder sets ec and yields an empty map, so drives then show their path
    // alone.
    for (fs::directory_iterator it("/dev/disk/by-label", ec), end; !ec && it != end; it.increment(ec)) {
        // A separate code keeps one broken link from ending the loop, which stops on ec.
        std::error_code ec2;
        auto target = fs::canonical(it->path(), ec2);
        if (!ec2) labels[target.string()] = unescape_mount_field(it->path().filename().string());
    }
    return labels;
}

// Local disk file systems a person browses; virtual, memory and network file systems are not.
bool is_local_volume(const std::string& type, const std::string& mount_point) {
    static const std::set<std::string> disk_types = {
        "ext2", "ext3", "ext4", "xfs", "btrfs", "zfs", "f2fs", "vfat", "exfat", "ntfs", "ntfs3", "fuseblk",
        "hfs", "hfsplus", "apfs", "jfs", "reiserfs", "iso9660", "udf", "bcachefs"};
    if (type == "overlay") return mount_point == "/";  // a container's root
    if (!disk_types.count(type)) return false;
    for (const char* hidden : {"/proc", "/sys", "/dev", "/run", "/snap", "/boot/efi", "/var/lib/docker"}) {
        std::string h = hidden;
        // The added slash keeps a mount such as "/devices" in the list while "/dev" and "/dev/shm"
        // are hidden.
        if (mount_point == h || mount_point.starts_with(h + "/")) return false;
    }
    std::error_code ec;
    // A mount can also sit on a single file, and an unreachable one gives false through ec instead
    // of throwing.
    return fs::is_directory(mount_point, ec);
}

std::vector<DriveInfo> enumerate_drives() {
    std::vector<DriveInfo> drives;
    std::ifstream mounts("/proc/self/mounts");
    auto labels = device_labels();
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, mount_point, type;
        if (!(fields >> device >> mount_point >> type)) continue;
        // Unescaped only after the split, since a blank in the path would otherwise break it into
        // two fields.
        mount_point = unescape_mount_field(mount_point);
        if (!is_local_volume(type, mount_point)) continue;
        std::string label;
        std::error_code ec;
        // Resolved the same way as in device_labels, so both sides compare the real device node. A
        // source that names no existing path fails here and simply gets no label.
        if (auto dev = fs::canonical(unescape_mount_field(device), ec); !ec) {
            if (auto it = labels.find(dev.string()); it != labels.end()) label = it->second;
        }
        DriveInfo d;
        d.path = path_text(mount_point);
        d.name = label.empty() ? d.path : label + " (" + d.path + ")";
        drives.push_back(std::move(d));
    }
    // A place mounted twice stays twice in the list, in mount order.
    std::stable_sort(drives.begin(), drives.end(), [](const DriveInfo& a, const DriveInfo& b) { return a.path < b.path; });
    return drives;
}

std::string lower(const std::string& s) {
    std::string out;
    // ICU lower-cases whole characters, so "É" becomes "é", which a bytewise tolower would miss.
    icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
    return out;
}

std::vector<FileEntry> read_directory(const std::string& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    // A path that exists but is no folder passes this check and fails at the iterator below, as an
    // internal error.
    if (ec) throw AppError::bad_request("Directory does not exist: " + path);
    fs::directory_iterator it(path, ec);
    if (ec) throw AppError::internal("Failed to read directory: " + ec.message());
    struct Listed {
        FileEntry entry;
        std::string key;
    };
    std::vector<Listed> listed;
    // If reading breaks off midway, the entries gathered so far are still returned.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        auto status = it->symlink_status(type_ec);
        if (type_ec || status.type() == fs::file_type::unknown) continue;
        FileEntry e;
        e.name = path_text(it->path().filename());
        e.path = path_text(fs::path(path) / it->path().filename());
        e.is_dir = status.type() == fs::file_type::directory;
        // The key is computed once per entry, so the sort need not lower-case names at each
        // comparison.
        listed.push_back({e, lower(e.name)});
    }
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        // Folders come first, then names without regard to case: folder "z", then "A.txt", then
        // "b.txt".
        if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
        return a.key < b.key;
    });
    std::vector<FileEntry> out;
    out.reserve(listed.size());
    for (auto& l : listed) out.push_back(std::move(l.entry));
    return out;
}

}  // namespace

HandlerResult list_drives(http::Request&) {
    auto drives = co_await http::blocking(enumerate_drives);
    co_return http::json_response(drives);
}

HandlerResult list_directory(http::Request& req) {
    auto query = req.query<ListDirQuery>();
    auto job = [path = query.path] { return read_directory(path); };
    auto entries = co_await http::blocking(std::move(job));
    co_return http::json_response(entries);
}

}  // namespace velmor::server::routes::file

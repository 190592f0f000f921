// Shared helpers of the reindex tests: files with known content, and a digest census that tells
// whether every content still stands under some name.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "server/routes/file/shot_names.hpp"

namespace reindex_test {

namespace fs = std::filesystem;

inline void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Relative path -> content of every regular file below `root`.
inline std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = read(e.path());
    }
    return out;
}

// Digests of every regular file below `root`.
inline std::multiset<std::string> digests(const fs::path& root) {
    std::multiset<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out.insert(velmor::server::routes::file::file_hash(e.path()).value_or(""));
    }
    return out;
}

// Names below `root` that start with "_REINDEX_".
inline std::set<std::string> reindex_leftovers(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename().string().starts_with("_REINDEX_")) out.insert(fs::relative(e.path(), root).generic_string());
    }
    return out;
}

}  // namespace reindex_test

// Shared helpers of the file-route tests: configuration changes on a running test backend, small
// file fixtures and multipart bodies.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/backend.hpp"

namespace velmor::testing::files {

namespace fs = std::filesystem;

inline void configure(TestBackend& backend, const std::function<void(server::Config&)>& change) {
    auto guard = backend.state().config->try_write();
    ASSERT_TRUE(guard.has_value());
    change(**guard);
}

// The application output folder of a default test backend.
inline fs::path app_output(TestBackend& backend) { return backend.workspace() / "output"; }

using velmor::testing::read_file;
using velmor::testing::write_file;

struct FormField {
    std::string name;
    std::string value;
    std::optional<std::string> filename;  // set: a file part
};

inline constexpr const char* kBoundary = "velmorTestBoundary7MA4YWxkTrZu0gW";

inline std::string multipart_body(const std::vector<FormField>& fields) {
    std::string body;
    for (const auto& f : fields) {
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
        if (f.filename) body += "; filename=\"" + *f.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + f.value + "\r\n";
    }
    body += std::string("--") + kBoundary + "--\r\n";
    return body;
}

inline HttpResult post_form(TestBackend& backend, const std::string& path, const std::vector<FormField>& fields) {
    http::Headers h;
    h.set("Host", "127.0.0.1");
    return post(backend.url(path), multipart_body(fields), std::string("multipart/form-data; boundary=") + kBoundary, h);
}

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace velmor::testing::files

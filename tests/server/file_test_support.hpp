// Shared helpers of the file-route tests: configuration changes on a running test backend, small
// file fixtures and multipart bodies.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/backend.hpp"

namespace velmor::testing::files {

namespace fs = std::filesystem;

inline void configure(TestBackend& backend, const std::function<void(server::Config&)>& change) {
    // Background tasks of the backend read the configuration now and then: wait for a moment
    // when nobody holds it.
    for (int attempt = 0; attempt < 5000; ++attempt) {
        if (auto guard = backend.state().config->try_write()) {
            change(**guard);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the configuration stayed locked";
}

// The application output folder of a default test backend.
inline fs::path app_output(TestBackend& backend) { return backend.workspace() / "output"; }

using velmor::testing::read_file;
using velmor::testing::write_file;

struct FormField {
    FormField(std::string n, std::string v, std::optional<std::string> f = std::nullopt)
        : name(std::move(n)), value(std::move(v)), filename(std::move(f)) {}
    std::string name;
    std::string value;
    std::optional<std::string> filename;  // set: a file part
};

inline constexpr const char* kBoundary = "velmorTestBoundary7MA4YWxkTrZu0gW";

inline std::string multipart_body(const std::vector<FormField>& fields) {
    std::string body;
    for (const auto& f : fields) {
        body.append("--").append(kBoundary).append("\r\nContent-Disposition: form-data; name=\"").append(f.name).append("\"");
        if (f.filename)
            body.append("; filename=\"").append(*f.filename).append("\"\r\nContent-Type: application/octet-stream");
        body.append("\r\n\r\n").append(f.value).append("\r\n");
    }
    body.append("--").append(kBoundary).append("--\r\n");
    return body;
}

inline HttpResult post_form(TestBackend& backend, const std::string& path, const std::vector<FormField>& fields) {
    static const std::string content_type = std::string("multipart/form-data; boundary=").append(kBoundary);
    return post(backend.url(path), multipart_body(fields), content_type);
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

// Helpers for the persistence tests: a fake environment, the test servers that scripts/test
// starts, captured warnings, and loopback sockets that misbehave on purpose.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "server/persistence.hpp"

namespace velmor::test {

using EnvValues = std::map<std::string, std::string>;

inline server::persistence::EnvLookup env_of(EnvValues values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto found = values.find(std::string(name));
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

inline std::optional<std::string> test_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// The servers scripts/test starts; tests that need them skip without them.
#define VELMOR_REQUIRE_TEST_SERVERS()                                                              \
    do {                                                                                           \
        if (!::velmor::test::test_env("VELMOR_TEST_DATABASE_URL") ||                               \
            !::velmor::test::test_env("VELMOR_TEST_REDIS_URL"))                                    \
            GTEST_SKIP() << "needs the PostgreSQL and Redis that scripts/test starts";             \
    } while (0)

inline std::string test_database_url() { return *test_env("VELMOR_TEST_DATABASE_URL"); }
inline std::string test_redis_url() { return *test_env("VELMOR_TEST_REDIS_URL"); }
inline server::persistence::PostgresConfig test_postgres() {
    return *server::persistence::PostgresConfig::parse(test_database_url());
}

inline std::string random_suffix() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    return std::to_string(gen());
}

inline std::string random_uuid() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    auto hex = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "0123456789abcdef"[gen() % 16];
        return out;
    };
    return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12);
}

// Routes the default spdlog logger into a buffer for the fixture's life.
class CapturedLog {
public:
    CapturedLog() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        auto logger = std::make_shared<spdlog::logger>("captured", sink);
        logger->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() {
        spdlog::default_logger()->flush();
        std::vector<std::string> out;
        std::istringstream in(stream_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::ostringstream stream_;
};

// A loopback listening socket. Nothing is accepted unless a test asks, so a client's connect
// completes (the kernel does the handshake) and then hears nothing.
class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot open a loopback listener");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on which nothing listens (bound once, then released).
inline std::uint16_t closed_port() {
    LoopbackListener probe;
    return probe.port();
}

// Accepts one connection, waits for a request, writes `reply`, and waits for the client to hang
// up; every wait is bounded so the thread always ends.
class OneReplyServer {
public:
    explicit OneReplyServer(std::string reply) : reply_(std::move(reply)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~OneReplyServer() { thread_.join(); }
    std::uint16_t port() const { return listener_.port(); }

private:
    static bool wait_readable(int fd, int ms) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, ms) > 0;
    }
    void serve() {
        if (!wait_readable(listener_.fd(), 5000)) return;
        int client = ::accept(listener_.fd(), nullptr, nullptr);
        if (client < 0) return;
        char buffer[512];
        if (wait_readable(client, 5000) && ::read(client, buffer, sizeof buffer) > 0) {
            [[maybe_unused]] auto written = ::write(client, reply_.data(), reply_.size());
            if (wait_readable(client, 5000)) {
                [[maybe_unused]] auto ignored = ::read(client, buffer, sizeof buffer);
            }
        }
        ::close(client);
    }
    LoopbackListener listener_;
    std::string reply_;
    std::thread thread_;
};

}  // namespace velmor::test

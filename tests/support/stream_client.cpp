/*
 * Sends a scripted request over one loopback socket under a single deadline, then collects the raw
 * answer and splits it into head, body and status. Text goes out with send and files with
 * sendfile, and wait_for polls before each transfer. Beside that it writes seeded random files,
 * hashes files block by block, and reads and resets memory figures through Linux's /proc.
 */
#include "stream_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>

namespace velmor::testing {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Waits until fd is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        // Polls in slices of at most one second, which also fits the value into int: with 2500 ms
        // left the waits are about 1000, 1000 and 500. A zero result only ends a slice.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// False once the server stopped reading (closed or reset): the rest is not sent.
bool send_text(int sock, std::string_view text, Clock::time_point deadline) {
    while (!text.empty()) {
        if (!wait_for(sock, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. MSG_DONTWAIT sends just what fits now.
        ssize_t n = ::send(sock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool send_file(int sock, const std::filesystem::path& path, Clock::time_point deadline) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw std::runtime_error("cannot open " + path.string());
    struct stat st {};
    ::fstat(file.fd, &st);
    off_t offset = 0;
    while (offset < st.st_size) {
        if (!wait_for(sock, POLLOUT, deadline)) return false;
        ssize_t n = ::sendfile(sock, file.fd, &offset, static_cast<std::size_t>(st.st_size - offset));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        // The file became shorter than fstat reported; without the break the loop would spin until
        // the deadline.
        if (n == 0) break;
    }
    return true;
}

std::string hex(const unsigned char* bytes, unsigned len) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

struct Sha256 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void add(const char* data, std::size_t n) { EVP_DigestUpdate(ctx, data, n); }
    std::string hex_digest() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, digest, &len);
        return hex(digest, len);
    }
};

// name includes the colon, and the + 1 skips the tab after it; stoull passes over the padding and
// stops at the unit, so 5120 kB gives 5242880. Returns 0 when no line starts with name.
std::uint64_t status_field(std::string_view name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;  // "kB"
    return 0;
}

}  // namespace

StreamAnswer stream_exchange(unsigned short port, const std::vector<BodyPiece>& pieces,
                             std::chrono::milliseconds timeout, bool half_close) {
    const auto deadline = Clock::now() + timeout;
    Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock.fd < 0 || ::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    for (const auto& piece : pieces) {
        bool ok = piece.file ? send_file(sock.fd, *piece.file, deadline) : send_text(sock.fd, piece.text, deadline);
        // A failed send only ends the sending: the server may have answered early and closed, and
        // that answer is still read below.
        if (!ok) break;
    }
    if (half_close) ::shutdown(sock.fd, SHUT_WR);
    std::string raw;
    char buf[16384];
    while (wait_for(sock.fd, POLLIN, deadline)) {
        ssize_t n = ::recv(sock.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    StreamAnswer answer;
    // Without a blank line all of raw becomes the head and the body stays empty. The body is kept
    // as received, chunk framing included.
    auto end = raw.find("\r\n\r\n");
    answer.head = raw.substr(0, end);
    if (end != std::string::npos) answer.body = raw.substr(end + 4);
    // In "HTTP/1.1 200 OK" the code starts at offset 9; the size test makes sure three characters
    // are there.
    if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() >= 12) answer.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
    return answer;
}

std::string write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    std::mt19937_64 gen(seed);
    std::vector<std::uint64_t> words(1024 * 1024 / sizeof(std::uint64_t));
    Sha256 sha;
    for (std::uint64_t left = size; left > 0;) {
        // The generator runs straight on through the blocks, so with one seed a shorter file is a
        // prefix of a longer one. 2.5 MiB takes two full blocks and half of a third.
        for (auto& w : words) w = gen();
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, words.size() * sizeof(std::uint64_t)));
        const char* bytes = reinterpret_cast<const char*>(words.data());
        out.write(bytes, static_cast<std::streamsize>(n));
        sha.add(bytes, n);
        left -= n;
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return sha.hex_digest();
}

std::string sha256_of_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::vector<char> buf(1024 * 1024);
    Sha256 sha;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and sets the fail bit, yet gcount still holds the
        // tail that must be hashed.
        if (in.gcount() > 0) sha.add(buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    return sha.hex_digest();
}

std::uint64_t resident_bytes() { return status_field("VmRSS:"); }
std::uint64_t peak_resident_bytes() { return status_field("VmHWM:"); }

bool reset_peak_resident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // The write reaches the kernel only when close flushes it, so a refusal shows in the state
    // afterwards.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace velmor::testing

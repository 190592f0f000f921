/*
 * Serves scripted HTTP/1.1 replies, over TLS if asked, from one background thread that runs an
 * io_context. The accept loop spawns a session for each connection; a session reads a request,
 * records it, picks a reply and writes it with the requested delays, pieces or resets. The test's
 * thread adds routes and queued replies and reads the records under one mutex, and a condition
 * variable wakes it when something changes. TLS servers present certificates signed by a CA
 * created once per process, whose file clients can be told to trust.
 */
#include "support/fake_upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace velmor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The lengths are compared first because std::equal walks b for as long as a lasts. The unsigned
// char parameters matter because std::tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](auto& h) { return iequals(h.first, name); });
}

// --- certificates -----------------------------------------------------------------------------

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// both certificates, because "hash" is computed from the subject's public key and "keyid" is
// copied from the issuer; the key must therefore be set before this call. X509_add_ext stores a
// copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate with no issuer; the caller sets the issuer, adds extensions and
// signs last, since the signature covers all of that.
Cert new_cert(EVP_PKEY* key, const std::string& common_name) {
    Cert cert(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial within 16 bytes when encoded as a positive integer.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past tolerates small clock differences; the end is seven days from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

struct TestCa {
    Key key;
    Cert cert;
    std::string file;

    // The static local is initialised once even if several threads arrive together, so all servers
    // in the process share one CA and one file.
    static TestCa& get() {
        static TestCa ca = make();
        return ca;
    }

    static TestCa make() {
        TestCa ca;
        ca.key.reset(EVP_EC_gen("P-256"));
        check(ca.key != nullptr, "CA key");
        ca.cert = new_cert(ca.key.get(), "Velmor test CA");
        // Issuer and subject are the same name, which makes this a self-signed root.
        X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
        add_ext(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        add_ext(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        // Leaf certificates refer to this identifier through their "keyid" extension, so it has to
        // be present before issue_leaf runs.
        add_ext(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
        check(X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) > 0, "CA signature");

        auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("velmor-test-ca-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
        std::filesystem::create_directories(dir);
        ca.file = (dir / "ca.pem").string();
        FILE* f = std::fopen(ca.file.c_str(), "w");
        check(f != nullptr, "CA file");
        PEM_write_X509(f, ca.cert.get());
        std::fclose(f);
        // The exit handler is a plain function pointer and cannot capture, so the path sits in a
        // static. It is constructed before the handler is registered, so it is destroyed only
        // after the handler has run.
        static std::filesystem::path to_remove;
        to_remove = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(to_remove, ec);
        });
        return ca;
    }
};

std::pair<Key, Cert> issue_leaf(const std::vector<std::string>& dns_names) {
    auto& ca = TestCa::get();
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "leaf key");
    Cert cert = new_cert(key.get(), dns_names.empty() ? "localhost" : dns_names.front());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
    std::string san = "IP:127.0.0.1";
    for (const auto& n : dns_names) san += ",DNS:" + n;
    add_ext(cert.get(), ca.cert.get(), NID_subject_alt_name, san);
    add_ext(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(cert.get(), ca.key.get(), EVP_sha256()) > 0, "leaf signature");
    return {std::move(key), std::move(cert)};
}

// Statuses not listed get the phrase "Status"; the numeric code on the status line is still the
// one scripted.
const char* reason(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

}  // namespace

// Ignores case in the name and returns the first match when a header is repeated.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(content_type)}};
    r.body = std::move(body);
    return r;
}

Reply Reply::json(unsigned status, std::string body) { return text(status, std::move(body), "application/json"); }

Reply Reply::redirect(unsigned status, std::string location) {
    Reply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

// Each event becomes a separate piece, so it goes out as its own chunk after waiting gap, the
// first one included. The blank line ends an event: "a" is sent as "data: a\n\n". With no events
// there are no pieces, and the reply goes out as an ordinary empty body.
Reply Reply::sse(const std::vector<std::string>& events, std::chrono::milliseconds gap) {
    Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    for (const auto& e : events) r.pieces.emplace_back(gap, "data: " + e + "\n\n");
    return r;
}

// Session frames live in `io` and are destroyed with it, after the thread has stopped; it is
// declared first so that it goes last.
struct FakeUpstream::Impl {
    asio::io_context io;
    FakeUpstreamOptions options;
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::thread thread;

    // Guards the routes, the queue, the recorded requests and the three counters below, which the
    // server thread and the test's threads both use.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, Responder> routes;
    std::deque<Reply> queue;
    std::vector<RecordedRequest> recorded;
    std::size_t accepted = 0, closed = 0, bytes_sent = 0;
    // Atomic because sessions poll it without taking the mutex.
    std::atomic<std::size_t> barrier_arrivals{0};

    // Looks for the exact method and path, then for "*" with that path, then takes the oldest
    // queued reply, and otherwise answers 404. Routes keep answering, while a queued reply is used
    // up. The query string plays no part, since req.path has none.
    Reply pick(const RecordedRequest& req) {
        Responder responder;
        {
            std::lock_guard lock(mutex);
            auto it = routes.find({req.method, req.path});
            if (it == routes.end()) it = routes.find({"*", req.path});
            if (it != routes.end()) {
                responder = it->second;
            } else if (!queue.empty()) {
                Reply r = std::move(queue.front());
                queue.pop_front();
                return r;
            }
        }
        // Called after the lock is released, so a responder may itself call on(), enqueue() or
        // requests() without deadlocking on the mutex.
        if (responder) return responder(req);
        return Reply::text(404, fmt::format("no scripted reply for {} {}", req.method, req.path));
    }

    // Callers pass payload sizes only, so headers and chunk framing are not counted.
    void count_sent(std::size_t n) {
        std::lock_guard lock(mutex);
        bytes_sent += n;
        changed.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // A closed acceptor ends the loop; after other errors it goes on accepting.
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;
            }
            std::size_t id;
            {
                std::lock_guard lock(mutex);
                // Ids start at 1 and are stored in each request, so a test can tell whether two
                // requests shared a connection.
                id = ++accepted;
                changed.notify_all();
            }
            // A separate coroutine lets a slow reply wait without holding up other connections.
            // They all share one thread, though, so a responder that blocks stalls every session.
            asio::co_spawn(io, session(std::move(socket), id), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket, std::size_t id) {
        if (tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                // The TCP socket under the TLS stream, needed for resets and shutdown, which act
                // below TLS.
                auto& raw = stream.next_layer();
                co_await serve(stream, raw, id);
            }
        } else {
            co_await serve(socket, socket, id);
        }
        // A failed handshake is counted as closed too, so tests can wait for clients that reject
        // the certificate.
        std::lock_guard lock(mutex);
        ++closed;
        changed.notify_all();
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, tcp::socket& raw, std::size_t id) {
        // Lives across requests because a read may already have taken in the start of the next
        // one. The parser, by contrast, handles a single message and is created anew each time.
        beast::flat_buffer buffer;
        for (;;) {
            beast::http::request_parser<beast::http::string_body> parser;
            // Allows bodies up to 512 MiB, since Beast's default limit for requests is much
            // smaller.
            parser.body_limit(512u << 20);
            auto [ec, n] = co_await beast::http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto& msg = parser.get();
            RecordedRequest rec;
            rec.method = std::string(msg.method_string());
            rec.target = std::string(msg.target());
            // "/a?x=1" gives "/a". Without a question mark, find returns npos and substr keeps the
            // whole target.
            rec.path = rec.target.substr(0, rec.target.find('?'));
            for (const auto& field : msg) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            rec.body = std::move(msg.body());
            rec.connection = id;
            {
                std::lock_guard lock(mutex);
                // Recorded before the reply is chosen, so wait_for_requests can return while the
                // answer is still being delayed.
                recorded.push_back(rec);
                changed.notify_all();
            }
            Reply reply = pick(rec);
            bool keep = co_await answer(stream, raw, reply);
            // Either side can end the connection: the reply by its result, the client by its
            // keep-alive setting. Shutting down only the sending side delivers what was written
            // and then the end of the stream.
            if (!keep || !msg.keep_alive()) {
                boost::system::error_code ignored;
                raw.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    // A linger time of zero makes close() drop unsent data and send a TCP reset instead of an
    // orderly end.
    static void reset_connection(tcp::socket& raw) {
        boost::system::error_code ignored;
        raw.set_option(asio::socket_base::linger(true, 0), ignored);
        raw.close(ignored);
    }

    // Suspends only the calling session. Zero or negative durations return at once without
    // creating a timer.
    asio::awaitable<void> pause(std::chrono::milliseconds d) {
        if (d.count() <= 0) co_return;
        asio::steady_timer timer(io, d);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // Takes the bytes by reference and may suspend, so callers keep them in named locals that live
    // until the write completes.
    template <class Stream>
    asio::awaitable<bool> put(Stream& stream, const std::string& bytes) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    // Returns whether the connection stays usable.
    template <class Stream>
    asio::awaitable<bool> answer(Stream& stream, tcp::socket& raw, Reply& reply) {
        // The request has been recorded by now, so a test still sees it even though the client
        // gets no response.
        if (reply.reset == Reply::Reset::BeforeHeaders) {
            reset_connection(raw);
            co_return false;
        }
        co_await pause(reply.delay_before_headers);
        if (reply.wait_for_concurrent > 0) {
            // A latch, not a level: the first to pass may finish before the others look again.
            std::size_t arrived = ++barrier_arrivals;
            auto deadline = std::chrono::steady_clock::now() + 5s;
            while (barrier_arrivals.load() < reply.wait_for_concurrent && std::chrono::steady_clock::now() < deadline) {
                co_await pause(5ms);
            }
            if (barrier_arrivals.load() < reply.wait_for_concurrent) {
                reply = Reply::text(504, fmt::format("concurrency barrier not reached ({} of {})", arrived,
                                                     reply.wait_for_concurrent));
            }
        }
        // Pieces take precedence: if there are any, reply.body is not sent.
        const bool chunked = !reply.pieces.empty();
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        if (chunked) {
            // A framing header in the script suppresses the generated one, so a test can declare a
            // length that differs from the body.
            if (!has_header(reply.headers, "transfer-encoding")) head += "Transfer-Encoding: chunked\r\n";
        } else if (!has_header(reply.headers, "content-length")) {
            head += fmt::format("Content-Length: {}\r\n", reply.body.size());
        }
        if (reply.close) head += "Connection: close\r\n";
        head += "\r\n";

        if (chunked) {
            if (!co_await put(stream, head)) co_return false;
            std::size_t half = reply.pieces.size() / 2;
            for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
                // Half the pieces, but at least one, go out before the reset: of 5 pieces 2 are
                // sent, and of 2 pieces 1.
                if (reply.reset == Reply::Reset::MidBody && i == std::max<std::size_t>(half, 1)) {
                    reset_connection(raw);
                    co_return false;
                }
                co_await pause(reply.pieces[i].first);
                const auto& data = reply.pieces[i].second;
                // The size is in hexadecimal, so 26 bytes are announced as 1a. A piece must not be
                // empty, because size 0 marks the end of the body.
                std::string chunk = fmt::format("{:x}\r\n{}\r\n", data.size(), data);
                if (!co_await put(stream, chunk)) co_return false;
                count_sent(data.size());
            }
            std::string last = "0\r\n\r\n";
            if (!co_await put(stream, last)) co_return false;
        } else if (reply.reset == Reply::Reset::MidBody) {
            // Content-Length still gives the full size, so the client can tell that the body was
            // cut short: of 7 bytes it is sent 3.
            std::string first = head + reply.body.substr(0, reply.body.size() / 2);
            if (co_await put(stream, first)) count_sent(reply.body.size() / 2);
            co_await pause(20ms);  // let the client read the first half before the reset
            reset_connection(raw);
            co_return false;
        } else if (reply.slow_bytes > 0) {
            if (!co_await put(stream, head)) co_return false;
            // With a body of 10 and slow_bytes of 4, the slices are 4, 4 and 2 bytes, with a pause
            // between slices but none before the first. The std::min keeps the last slice from
            // being counted as 4.
            for (std::size_t at = 0; at < reply.body.size(); at += reply.slow_bytes) {
                if (at > 0) co_await pause(reply.slow_every);
                std::string slice = reply.body.substr(at, reply.slow_bytes);
                if (!co_await put(stream, slice)) co_return false;
                count_sent(std::min(reply.slow_bytes, reply.body.size() - at));
            }
        } else {
            std::string all = head + reply.body;
            if (!co_await put(stream, all)) co_return false;
            count_sent(reply.body.size());
        }
        co_return !reply.close;
    }
};

FakeUpstream::FakeUpstream(FakeUpstreamOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.tls) {
        auto [key, cert] = issue_leaf(impl_->options.dns_names);
        impl_->tls.emplace(asio::ssl::context::tls_server);
        // The context takes its own references, so key and cert may be released at the end of this
        // block.
        SSL_CTX_use_certificate(impl_->tls->native_handle(), cert.get());
        SSL_CTX_use_PrivateKey(impl_->tls->native_handle(), key.get());
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    // The socket listens before the constructor returns, so clients can connect straight away even
    // if the thread has not yet begun accepting.
    impl_->acceptor.listen();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // The raw pointer stays valid because the destructor joins this thread before impl_ is
    // destroyed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeUpstream::~FakeUpstream() {
    // Posted because the acceptor belongs to the server thread and is not safe to use from two
    // threads. If stop() takes effect first, the acceptor is closed when Impl is destroyed.
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
    // Makes run() return without waiting for suspended sessions, so a long scripted delay does not
    // hold up the test.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t FakeUpstream::port() const { return impl_->acceptor.local_endpoint().port(); }

// With TLS the first DNS name is the host, so dns_names must not be empty and the client has to
// resolve that name to 127.0.0.1.
std::string FakeUpstream::base_url() const {
    return fmt::format("{}://{}:{}", impl_->options.tls ? "https" : "http",
                       impl_->options.tls ? impl_->options.dns_names.front() : "127.0.0.1", port());
}

void FakeUpstream::on(std::string method, std::string path, Reply reply) {
    // The responder returns a fresh copy each time, so the stored reply survives the changes made
    // while one is being sent.
    on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeUpstream::on(std::string method, std::string path, Responder responder) {
    std::lock_guard lock(impl_->mutex);
    // Registering the same method and path again replaces the earlier responder.
    impl_->routes[{std::move(method), std::move(path)}] = std::move(responder);
}

void FakeUpstream::enqueue(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(reply));
}

// With prefix "/r" and 3 hops, /r/0 leads to /r/1, that to /r/2, and that to final_location. Any
// method matches; zero hops registers nothing.
void FakeUpstream::redirect_chain(const std::string& prefix, int hops, const std::string& final_location) {
    for (int i = 0; i < hops; ++i) {
        auto next = i + 1 < hops ? fmt::format("{}/{}", prefix, i + 1) : final_location;
        on("*", fmt::format("{}/{}", prefix, i), Reply::redirect(302, next));
    }
}

// Open connections are not closed: they keep their old ids and still add to closed when they end.
void FakeUpstream::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.clear();
    impl_->queue.clear();
    impl_->recorded.clear();
    impl_->accepted = impl_->closed = impl_->bytes_sent = 0;
    impl_->barrier_arrivals = 0;
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

// Returns everything recorded, which may exceed n. On timeout the test is marked as failed but
// continues with the shorter list.
std::vector<RecordedRequest> FakeUpstream::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; })) {
        ADD_FAILURE() << "fake upstream: waited " << timeout.count() << " ms for " << n << " requests, got "
                      << impl_->recorded.size();
    }
    return impl_->recorded;
}

std::size_t FakeUpstream::connections_accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

// Counts closings since construction or the last reset(), not the connections open at the moment.
bool FakeUpstream::wait_for_closed_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed >= n; })) {
        ADD_FAILURE() << "fake upstream: waited " << timeout.count() << " ms for " << n
                      << " closed connections, got " << impl_->closed;
        return false;
    }
    return true;
}

std::size_t FakeUpstream::body_bytes_sent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bytes_sent;
}

// The first call creates the CA if no TLS server has done so yet; the file stays until the process
// exits normally.
const std::string& test_ca_file() { return TestCa::get().file; }

}  // namespace velmor::testing

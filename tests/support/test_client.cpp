/*
 * Gives tests blocking network calls on top of Asio coroutines, for HTTP, server-sent events, raw
 * bytes and WebSocket. A call starts a coroutine on an io_context, and pump runs that context on
 * the calling thread until a flag is set or the deadline passes. WsClient keeps its context
 * between calls, so its reading advances only inside them. request throws on failure, while
 * read_sse and raw_exchange return what they got.
 */
#include "support/test_client.hpp"

#include <deque>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace velmor::testing {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Stores an operation's error in ec instead of throwing, so the coroutines can go on and set done.
// A later success would overwrite an earlier error, hence the checks of ec between steps.
auto on_error(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

struct Url {
    std::string host;
    std::string port;
    std::string target;
};

// Example: localhost:8080/a?x=1 after the scheme gives host localhost, port 8080 and target
// /a?x=1. Without a slash the target is /, without a colon the port is 80, whatever the scheme.
Url parse_url(const std::string& url) {
    std::string_view s = url;
    auto scheme = s.find("://");
    if (scheme == std::string_view::npos) throw std::invalid_argument("bad url: " + url);
    s.remove_prefix(scheme + 3);
    auto slash = s.find('/');
    std::string_view authority = s.substr(0, slash);
    Url u;
    u.target = slash == std::string_view::npos ? "/" : std::string(s.substr(slash));
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    u.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
    return u;
}

// Runs the io_context until done() or the deadline.
template <class Pred> bool pump(asio::io_context& ioc, Pred done, Clock::time_point deadline) {
    while (!done()) {
        auto now = Clock::now();
        if (now >= deadline) return false;
        // An io_context that ran out of work stays stopped, and run_one_for would then return 0 at
        // once, so a later call on the same context needs the restart.
        if (ioc.stopped()) ioc.restart();
        // 0 with the context stopped means no work is left that could make done() true, so the
        // wait ends before the deadline.
        if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped() && !done()) return done();
    }
    return true;
}

bhttp::request<bhttp::string_body> make_request(const std::string& method, const Url& u, const std::string& body,
                                                const http::Headers& headers) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(u.target);
    req.version(11);
    req.set(bhttp::field::host, u.host + ":" + u.port);
    for (const auto& [n, v] : headers) {
        if (http::iequals(n, "host")) req.set(bhttp::field::host, v);  // a test may send its own Host
        else req.insert(n, v);
    }
    // prepare_payload sets Content-Length, so an empty POST or PUT still says 0; a GET without a
    // body gets no such header here.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        req.body() = body;
        req.prepare_payload();
    }
    return req;
}

void copy_headers(const bhttp::fields& from, http::Headers& to) {
    for (const auto& f : from) {
        auto n = f.name_string();
        auto v = f.value();
        to.add(std::string_view(n.data(), n.size()), std::string(v.data(), v.size()));
    }
}

// Takes complete events off the front of buf.
void take_events(std::string& buf, SseResult& out) {
    // Example: "data: a\ndata: b\n\nda" yields one event with data "a\nb" and leaves "da" in buf
    // for the next call.
    for (;;) {
        auto end = buf.find("\n\n");
        if (end == std::string::npos) return;
        std::string_view block(buf.data(), end);
        http::SseEvent e;
        bool has_data = false, comment_only = true;
        while (!block.empty()) {
            auto nl = block.find('\n');
            std::string_view line = block.substr(0, nl);
            block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 1);
            if (!line.empty() && line[0] == ':') {
                out.comments.emplace_back(line.substr(1));
                continue;
            }
            comment_only = false;
            auto colon = line.find(':');
            std::string_view field = line.substr(0, colon);
            std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
            if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
            if (field == "event") e.event = value;
            else if (field == "id") e.id = value;
            else if (field == "data") {
                // has_data decides, not a non-empty e.data, so an empty first data line still puts
                // a line break before the second.
                if (has_data) e.data += '\n';
                e.data += value;
                has_data = true;
            }
        }
        if (!comment_only) out.events.push_back(std::move(e));
        // block and its lines are views into buf, so the erase has to wait until they are used up.
        buf.erase(0, end + 2);
    }
}

}  // namespace

HttpResult request(const std::string& method, const std::string& url, const std::string& body,
                   const http::Headers& headers, std::chrono::milliseconds timeout) {
    auto u = parse_url(url);
    asio::io_context ioc;
    HttpResult result;
    bool done = false;
    std::string failure;
    // The coroutine reaches its captures through this closure, so it must be a named local; a
    // temporary would be gone before pump resumes it.
    auto run = [&]() -> asio::awaitable<void> {
        error_code ec;
        tcp::resolver resolver(ioc);
        auto endpoints = co_await resolver.async_resolve(u.host, u.port, on_error(ec));
        beast::tcp_stream stream(ioc);
        if (!ec) co_await stream.async_connect(endpoints, on_error(ec));
        auto req = make_request(method, u, body, headers);
        if (!ec) co_await bhttp::async_write(stream, req, on_error(ec));
        beast::flat_buffer buf;
        bhttp::response_parser<bhttp::string_body> parser;
        // Lifts Beast's default body limit, which would turn a large response into an error.
        parser.body_limit(boost::none);
        // A HEAD response may announce a Content-Length with no body after it; without skip the
        // parser would wait for those bytes.
        parser.skip(method == "HEAD");
        if (!ec) co_await bhttp::async_read(stream, buf, parser, on_error(ec));
        if (ec) {
            failure = ec.message();
        } else {
            result.status = parser.get().result_int();
            copy_headers(parser.get().base(), result.headers);
            result.body = std::move(parser.get().body());
        }
        done = true;
    };
    asio::co_spawn(ioc, run(), asio::detached);
    if (!pump(ioc, [&] { return done; }, Clock::now() + timeout))
        throw std::runtime_error(method + " " + url + ": timed out");
    if (!failure.empty()) throw std::runtime_error(method + " " + url + ": " + failure);
    return result;
}

HttpResult get(const std::string& url, const http::Headers& headers) { return request("GET", url, {}, headers); }

HttpResult post(const std::string& url, const std::string& body, const std::string& content_type,
                const http::Headers& headers) {
    http::Headers h = headers;
    if (!content_type.empty()) h.set("Content-Type", content_type);
    return request("POST", url, body, h);
}

SseResult read_sse(const std::string& url, std::size_t max_events, std::chrono::milliseconds timeout,
                   std::size_t max_comments, const http::Headers& headers) {
    auto u = parse_url(url);
    asio::io_context ioc;
    SseResult out;
    bool done = false;
    // Lives outside the coroutine so that it can be closed below after a time-out.
    beast::tcp_stream stream(ioc);
    auto run = [&]() -> asio::awaitable<void> {
        error_code ec;
        tcp::resolver resolver(ioc);
        auto endpoints = co_await resolver.async_resolve(u.host, u.port, on_error(ec));
        if (!ec) co_await stream.async_connect(endpoints, on_error(ec));
        auto req = make_request("GET", u, {}, headers);
        if (!ec) co_await bhttp::async_write(stream, req, on_error(ec));
        beast::flat_buffer buf;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);
        if (!ec) co_await bhttp::async_read_header(stream, buf, parser, on_error(ec));
        if (!ec) {
            out.status = parser.get().result_int();
            copy_headers(parser.get().base(), out.headers);
        }
        std::string pending;
        while (!ec && !parser.is_done()) {
            co_await bhttp::async_read_some(stream, buf, parser, on_error(ec));
            // Moves the new bytes out of the parser each round, so that pending gets each byte
            // once and an unfinished event waits there for its rest.
            pending += parser.get().body();
            parser.get().body().clear();
            take_events(pending, out);
            // take_events has drained every complete event by now, so the result can exceed
            // max_events or max_comments.
            if (out.events.size() >= max_events || out.comments.size() >= max_comments) break;
        }
        out.ended = parser.is_done() || ec == bhttp::error::end_of_stream;
        done = true;
    };
    asio::co_spawn(ioc, run(), asio::detached);
    pump(ioc, [&] { return done; }, Clock::now() + timeout);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    return out;
}

std::string raw_exchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds timeout,
                         const std::string& until) {
    asio::io_context ioc;
    std::string answer;
    bool done = false;
    tcp::socket socket(ioc);
    auto run = [&]() -> asio::awaitable<void> {
        error_code ec;
        co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), on_error(ec));
        if (!ec) co_await asio::async_write(socket, asio::buffer(bytes), on_error(ec));
        char buf[4096];
        while (!ec) {
            std::size_t n = co_await socket.async_read_some(asio::buffer(buf), on_error(ec));
            answer.append(buf, n);
            // Searches the whole answer, as the marker may be split over two reads.
            if (!until.empty() && answer.find(until) != std::string::npos) break;
        }
        done = true;
    };
    asio::co_spawn(ioc, run(), asio::detached);
    pump(ioc, [&] { return done; }, Clock::now() + timeout);
    error_code ignored;
    socket.close(ignored);
    return answer;
}

// ioc comes before stream because the stream is built on it and must be destroyed first. inbox and
// closed have no lock, so one thread at a time may use a client.
struct WsClient::Impl {
    asio::io_context ioc;
    ws::stream<beast::tcp_stream> stream{ioc};
    std::deque<std::string> inbox;
    bool closed = false;
    bool reading = false;

    asio::awaitable<void> read_loop() {
        beast::flat_buffer buf;
        for (;;) {
            error_code ec;
            co_await stream.async_read(buf, on_error(ec));
            if (ec) break;
            inbox.push_back(beast::buffers_to_string(buf.data()));
            // async_read appends to buf, so without this each message would start with the ones
            // before it.
            buf.clear();
        }
        closed = true;
    }
};

WsClient::WsClient(const std::string& url, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
    auto u = parse_url(url);
    bool done = false;
    std::string failure;
    auto run = [&]() -> asio::awaitable<void> {
        error_code ec;
        tcp::resolver resolver(impl_->ioc);
        auto endpoints = co_await resolver.async_resolve(u.host, u.port, on_error(ec));
        if (!ec) co_await beast::get_lowest_layer(impl_->stream).async_connect(endpoints, on_error(ec));
        if (!ec) co_await impl_->stream.async_handshake(u.host + ":" + u.port, u.target, on_error(ec));
        if (ec) failure = ec.message();
        done = true;
    };
    asio::co_spawn(impl_->ioc, run(), asio::detached);
    if (!pump(impl_->ioc, [&] { return done; }, Clock::now() + timeout)) throw std::runtime_error("websocket connect timed out");
    if (!failure.empty()) throw std::runtime_error("websocket connect failed: " + failure);
    // Starts after the handshake, because the stream cannot read messages before it, and first
    // runs in the next pump.
    asio::co_spawn(impl_->ioc, impl_->read_loop(), asio::detached);
}

WsClient::~WsClient() {
    error_code ec;
    beast::get_lowest_layer(impl_->stream).socket().close(ec);
    impl_->ioc.stop();
}

bool WsClient::send(const std::string& text, std::chrono::milliseconds timeout) {
    bool done = false;
    error_code result;
    auto run = [&]() -> asio::awaitable<void> {
        impl_->stream.text(true);
        co_await impl_->stream.async_write(asio::buffer(text), on_error(result));
        done = true;
    };
    asio::co_spawn(impl_->ioc, run(), asio::detached);
    // done is also set after a failed write, so result has to be checked too. Messages that arrive
    // meanwhile go to inbox.
    return pump(impl_->ioc, [&] { return done; }, Clock::now() + timeout) && !result;
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
    // Returns at once when a message is queued, even after the connection ended; nullopt below
    // means a time-out or a closed connection.
    pump(impl_->ioc, [&] { return !impl_->inbox.empty() || impl_->closed; }, Clock::now() + timeout);
    if (impl_->inbox.empty()) return std::nullopt;
    auto msg = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return msg;
}

// Reflects what the last pump saw: a close by the server shows only after another call has run the
// context.
bool WsClient::closed() const { return impl_->closed; }

void WsClient::close() {
    bool done = false;
    auto run = [&]() -> asio::awaitable<void> {
        error_code ec;
        co_await impl_->stream.async_close(ws::close_code::normal, on_error(ec));
        done = true;
    };
    asio::co_spawn(impl_->ioc, run(), asio::detached);
    // Waits for read_loop as well, since that is what sets closed. After 2 s it returns without
    // reporting anything.
    pump(impl_->ioc, [&] { return done && impl_->closed; }, Clock::now() + 2s);
}

}  // namespace velmor::testing

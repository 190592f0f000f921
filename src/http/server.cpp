// Transport: Beast parses requests and runs websockets; response heads and bodies are written
// by hand so byte ranges, streamed files and event streams stay ours.
#include "http/server.hpp"

#include <sys/types.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/internal.hpp"
#include "http/log.hpp"

namespace velmor::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Parser = bhttp::request_parser<bhttp::string_body>;
using WsStream = ws::stream<beast::tcp_stream>;

// A completion token for co_await that puts a failure into ec instead of throwing. ec is held by
// reference, so it must outlive the awaited operation.
auto on_error(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A FIFO lock for the writes of one stream; used on the connection's strand only.
class WriteGate {
public:
    // The executor serves the waiters' timers, so it has to be the strand of the connection whose
    // writes are being ordered. The gate has no lock of its own and depends on that strand.
    explicit WriteGate(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    asio::awaitable<void> lock() {
        if (!busy_) {
            busy_ = true;
            co_return;
        }
        // A timer that never expires serves as a wake-up signal. The caller sleeps on it until
        // unlock() cancels it, and the resulting error lands in ec, where it is ignored.
        auto t = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
        waiters_.push_back(t);
        error_code ec;
        co_await t->async_wait(on_error(ec));  // ownership handed over by unlock()
    }
    void unlock() {
        if (waiters_.empty()) {
            busy_ = false;
            return;
        }
        // busy_ stays true while the gate passes to the oldest waiter. Clearing it here would let
        // a newcomer calling lock() get in before the woken waiter has resumed.
        auto t = waiters_.front();
        waiters_.pop_front();
        t->cancel();
    }

private:
    asio::any_io_executor ex_;
    bool busy_ = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Beast answers a code it does not know with a placeholder that starts with '<'. That becomes
// "Unknown", so a status such as 299 still gives a well-formed status line.
std::string reason_of(unsigned status) {
    auto r = bhttp::obsolete_reason(bhttp::int_to_status(status));
    std::string_view sv(r.data(), r.size());
    if (sv.empty() || sv.front() == '<') return "Unknown";
    return std::string(sv);
}

// Statuses whose response ends with its head: 1xx, 204 and 304. serve_one leaves out both
// content-length and the body for text responses with these codes.
bool has_no_body(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The framing choices for one response head. An unset content_length omits the field; with chunked
// also false, the body then ends when the connection closes, which is how event streams go out to
// HTTP/1.0 clients.
struct HeadOptions {
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    bool keep_alive = true;
    bool http10 = false;
};

// Builds the status line and header block. Length, transfer coding, connection and date come from
// o and the clock, so handler-set copies are skipped; a second, conflicting content-length would
// leave the client unsure where the body ends.
std::string response_head(const Response& res, const HeadOptions& o) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_of(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) {
        if (iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
            iequals(name, "connection") || iequals(name, "date"))
            continue;
        // A line break in a value would let it forge further header fields.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            continue;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("date: ").append(http_date()).append("\r\n");
    if (o.content_length) out.append("content-length: ").append(std::to_string(*o.content_length)).append("\r\n");
    if (o.chunked) out.append("transfer-encoding: chunked\r\n");
    // HTTP/1.1 connections persist unless told otherwise, while HTTP/1.0 ones close by default. So
    // reuse has to be spelled out for a 1.0 client and needs no header for a 1.1 client.
    if (!o.keep_alive) out.append("connection: close\r\n");
    else if (o.http10) out.append("connection: keep-alive\r\n");
    out.append("\r\n");
    return out;
}

}  // namespace

// Renders one event in the text/event-stream format. Data is split at line feeds, with one data
// field for each line: "a\nb" becomes "data: a\ndata: b\n" and a blank line that ends the event.
// Empty data still gives one "data: " line.
std::string format_sse_event(const SseEvent& e) {
    // The event name and id must each fit on one line, so line breaks are removed from them; a
    // break left in would start a new field.
    auto line_safe = [](std::string_view s) {
        std::string out;
        for (char c : s)
            if (c != '\r' && c != '\n') out.push_back(c);
        return out;
    };
    std::string out;
    if (!e.event.empty()) out.append("event: ").append(line_safe(e.event)).append("\n");
    std::string_view data = e.data;
    for (;;) {
        auto nl = data.find('\n');
        std::string_view line = data.substr(0, nl);
        // Drops the '\r' of a CRLF pair, so "a\r\nb" gives the same two data lines as "a\nb".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.append("data: ").append(line).append("\n");
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
    }
    if (!e.id.empty()) out.append("id: ").append(line_safe(e.id)).append("\n");
    out.push_back('\n');
    return out;
}

namespace {

// Wraps a payload as one HTTP chunk: its size in hexadecimal, CRLF, the bytes, CRLF. "hello"
// becomes "5\r\nhello\r\n", and 20 bytes are announced as "14".
std::string chunk(std::string_view payload) {
    char size[24];
    // A 64-bit size takes at most 16 hex digits; with CRLF and the terminating zero that is 19
    // bytes, which fits the 24 of the buffer.
    int n = std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    std::string out(size, static_cast<std::size_t>(n));
    out.append(payload).append("\r\n");
    return out;
}

}  // namespace

struct Connection;

// State shared by the accept loop, the sessions and stop(). It is held by shared_ptr from the
// coroutines, the connections and the posted handlers, so it can outlive the Server object that
// created it.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context& io, App a, ServerOptions o)
        : ioc(io), app(std::move(a)), options(o), strand(asio::make_strand(io)), grace_timer(strand) {}

    asio::io_context& ioc;
    App app;
    ServerOptions options;
    asio::strand<asio::io_context::executor_type> strand;  // acceptor and grace timer
    std::optional<tcp::acceptor> acceptor;
    asio::steady_timer grace_timer;
    // Atomic because the sessions read it on their own strands while stop() may set it from
    // another thread.
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    // Weak pointers, because a Connection holds a strong pointer to this Impl and strong ones here
    // would form a cycle. The session coroutine is what keeps its connection alive. Guarded by
    // mutex.
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
    bool listener_closed = false;      // under mutex
    std::function<void()> on_stopped;  // under mutex; taken when it fires

    void add(const std::shared_ptr<Connection>& c);
    void remove(Connection* c);
    // With the mutex held: fires on_stopped once the listener is closed and no connection is left.
    void notify_if_stopped();
    std::vector<std::shared_ptr<Connection>> snapshot();
};

namespace {

struct ConnectionBase {};

}  // namespace

// One client connection. Its fields have no lock: the session and its helpers run on the
// connection's strand, and stop() posts its changes there.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, std::shared_ptr<Server::Impl> srv)
        : executor(s.get_executor()), stream(std::move(s)), server(std::move(srv)) {}

    asio::any_io_executor executor;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::shared_ptr<Server::Impl> server;
    // Points at a local of run_websocket. While it is set, the socket has been moved out of
    // stream, so closing has to go through this pointer.
    WsStream* websocket = nullptr;  // set while the stream belongs to a websocket
    // True while the session waits for the next request head. stop() closes such a connection at
    // once and lets a busy one finish its request.
    bool idle = true;
    // Set by stop() on this strand. The response in progress then goes out with "connection:
    // close" and the session loop ends.
    bool closing = false;
    bool linger = false;  // an unread request body may still be arriving
    std::string remote;

    // On the strand.
    void close_now() {
        error_code ec;
        if (websocket) beast::get_lowest_layer(*websocket).socket().close(ec);
        else stream.socket().close(ec);
    }
};

void Server::Impl::add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    connections[c.get()] = c;
}

// Called by a session as its last step. When the last connection goes during a stop, the grace
// timer is no longer needed; its cancel is posted because the timer belongs to the server's strand
// and this code runs on the connection's.
void Server::Impl::remove(Connection* c) {
    std::lock_guard lock(mutex);
    connections.erase(c);
    if (stopping && connections.empty()) {
        asio::post(strand, [self = shared_from_this()] { self->grace_timer.cancel(); });
        notify_if_stopped();
    }
}

void Server::Impl::notify_if_stopped() {
    if (!listener_closed || !connections.empty() || !on_stopped) return;
    // The exchange empties on_stopped, so one registration fires at most once. Posting it runs the
    // callback after the mutex is released, which lets it call back into the server without
    // deadlock.
    asio::post(strand, std::exchange(on_stopped, nullptr));
}

// Copies strong pointers out under the lock, so callers can post to the connections without
// holding it. Entries whose connection is already destroyed are skipped. The mutex is not
// recursive, so it must not be held by the caller.
std::vector<std::shared_ptr<Connection>> Server::Impl::snapshot() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& [_, w] : connections)
        if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
}

namespace {

// Sends the whole buffer under one write_timeout that covers the complete write, not each partial
// send. False means the connection failed or timed out. data is a view, so its bytes must stay
// alive until this returns.
asio::awaitable<bool> write_all(Connection& c, std::string_view data) {
    error_code ec;
    c.stream.expires_after(c.server->options.write_timeout);
    co_await asio::async_write(c.stream, asio::buffer(data.data(), data.size()), on_error(ec));
    c.stream.expires_never();
    co_return !ec;
}

// ---- server-sent events ----

struct SseSession : SseStream {
    SseSession(Connection& conn, bool is_chunked, std::optional<SseKeepAlive> ka)
        : c(conn), gate(conn.executor), chunked(is_chunked), keep_alive(std::move(ka)),
          keep_alive_timer(conn.executor), helpers_done(conn.executor) {}

    Connection& c;
    WriteGate gate;
    bool chunked;
    std::optional<SseKeepAlive> keep_alive;
    asio::steady_timer keep_alive_timer;
    // Used as a signal rather than a clock: it is set to the far future and cancelled by the last
    // helper to leave.
    asio::steady_timer helpers_done;
    int helpers = 0;
    bool closed_ = false;
    bool finished = false;
    std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();

    bool closed() const override { return closed_; }

    asio::awaitable<bool> send_frame(std::string frame) override { co_return co_await write_frame(std::move(frame)); }

    asio::awaitable<bool> write_frame(std::string payload) {
        if (closed_) co_return false;
        // Named, not a temporary inside the co_await: g++ 12 destroys those twice.
        std::string frame = chunked ? chunk(payload) : std::move(payload);
        co_await gate.lock();
        bool ok = false;
        // The stream may have been marked gone while this frame queued for the gate, so closed_ is
        // checked a second time. A failed write sets it too, and later frames are refused without
        // touching the socket.
        if (!closed_) ok = co_await write_all(c, frame);
        if (!ok) closed_ = true;
        last_write = std::chrono::steady_clock::now();
        gate.unlock();
        co_return ok;
    }

    // Cancelling the timer wakes the keep-alive helper, which sees closed_ and leaves instead of
    // sleeping out its interval.
    void mark_gone() {
        closed_ = true;
        keep_alive_timer.cancel();
    }

    // Must be a helper's last use of the session, since run_sse may resume and destroy it
    // afterwards. If run_sse is not waiting yet, the cancel has no effect, but it checks the count
    // before it sleeps.
    void helper_exited() {
        if (--helpers == 0) helpers_done.cancel();
    }
};

// Sends a comment line when the stream has been quiet for a full interval. Lines that start with
// ':' are ignored by event stream clients, so it keeps the connection active without producing an
// event.
asio::awaitable<void> sse_keep_alive(std::shared_ptr<Connection> hold, SseSession& s) {
    const std::string comment = ":" + s.keep_alive->text + "\n\n";
    while (!s.finished && !s.closed_) {
        s.keep_alive_timer.expires_at(s.last_write + s.keep_alive->interval);
        error_code ec;
        co_await s.keep_alive_timer.async_wait(on_error(ec));
        if (s.finished || s.closed_) break;
        // Another frame went out during the sleep, so the wait starts over from that write. With a
        // 15 s interval and writes at 0 s and 10 s, the timer wakes at 15 s, finds 25 s not
        // reached, and sleeps until then.
        if (std::chrono::steady_clock::now() < s.last_write + s.keep_alive->interval) continue;
        if (!co_await s.write_frame(comment)) break;
    }
    s.helper_exited();
    (void)hold;
}

// The client sends nothing on an event stream; a completed read means it went away.
asio::awaitable<void> sse_watch(std::shared_ptr<Connection> hold, SseSession& s) {
    char scratch[512];
    for (;;) {
        error_code ec;
        // Reads from the socket itself, so this wait carries no deadline of its own. Bytes that do
        // arrive are dropped and the loop reads on; an error, end of stream included, is what ends
        // it.
        co_await s.c.stream.socket().async_read_some(asio::buffer(scratch), on_error(ec));
        if (ec) {
            // After finished is set, the error comes from run_sse cancelling this read, not from
            // the client. Marking the stream gone then would withhold the final chunk.
            if (!s.finished) s.mark_gone();
            break;
        }
    }
    s.helper_exited();
    (void)hold;
}

// Runs the producer with its helpers, then winds them down and ends the body. True means the
// stream ended with its terminating chunk and the connection can be reused; an unchunked stream
// returns false because its end is the close of the connection.
asio::awaitable<bool> run_sse(std::shared_ptr<Connection> c, SseBody body, bool chunked) {
    SseSession s(*c, chunked, body.keep_alive);
    auto ex = c->executor;
    // The count goes up before the matching helper is spawned, so an early exit cannot bring it to
    // zero while another is still to be counted.
    s.helpers = 1;
    asio::co_spawn(ex, sse_watch(c, s), asio::detached);
    if (s.keep_alive && s.keep_alive->interval.count() > 0) {
        ++s.helpers;
        asio::co_spawn(ex, sse_keep_alive(c, s), asio::detached);
    }
    try {
        co_await body.producer(s);
    } catch (const std::exception& e) {
        // The response head is already on the wire, so a failure can no longer turn into an error
        // status and is just logged.
        log(Level::Error, "event stream failed: " + escape_for_log(e.what()));
    } catch (...) {
        log(Level::Error, "event stream failed");
    }
    // Set before the gate is taken. The keep-alive helper checks it before queueing a comment;
    // otherwise it could wait for the gate while this coroutine holds it and waits for the helper.
    s.finished = true;
    co_await s.gate.lock();  // no write in flight from here on
    s.keep_alive_timer.cancel();
    error_code ec;
    // Ends the pending read of sse_watch. cancel() aborts every operation on the socket, which is
    // why the gate is taken first: a frame half written would be cut off.
    s.c.stream.socket().cancel(ec);
    while (s.helpers > 0) {
        s.helpers_done.expires_at(asio::steady_timer::time_point::max());
        co_await s.helpers_done.async_wait(on_error(ec));
    }
    bool clean = !s.closed_;
    // The zero-length chunk ends a chunked body. It is skipped when the client has gone, and its
    // own failure makes the result false.
    if (clean && chunked) clean = co_await write_all(*c, "0\r\n\r\n");
    s.gate.unlock();
    co_return clean && chunked;
}

// ---- websocket ----

struct WsSession : WebSocket {
    WsSession(WsStream& stream, asio::any_io_executor ex) : s(stream), gate(std::move(ex)) {}
    WsStream& s;
    WriteGate gate;
    beast::flat_buffer buffer;
    bool closed = false;

    // Returns one complete message, text or binary alike. nullopt covers a normal close and a
    // failure without telling them apart.
    asio::awaitable<std::optional<std::string>> read() override {
        if (closed) co_return std::nullopt;
        buffer.clear();
        error_code ec;
        co_await s.async_read(buffer, on_error(ec));
        if (ec) {
            closed = true;
            co_return std::nullopt;
        }
        co_return beast::buffers_to_string(buffer.data());
    }

    asio::awaitable<bool> send_text(std::string text) override {
        if (closed) co_return false;
        co_await gate.lock();
        error_code ec;
        // Set with the gate held because the text flag is state of the stream, not of a single
        // message.
        s.text(true);
        if (!closed) co_await s.async_write(asio::buffer(text), on_error(ec));
        bool ok = !closed && !ec;
        if (ec) closed = true;
        gate.unlock();
        co_return ok;
    }

    asio::awaitable<void> close() override {
        co_await gate.lock();
        if (!closed && s.is_open()) {
            error_code ec;
            co_await s.async_close(ws::close_code::normal, on_error(ec));
        }
        closed = true;
        gate.unlock();
    }
};

// Takes the socket over from the connection, completes the handshake, runs the session and closes.
// The connection serves no HTTP afterwards; serve_one returns false in that case.
asio::awaitable<void> run_websocket(std::shared_ptr<Connection> c, Parser& parser, WebSocketBody body,
                                    Headers extra) {
    WsStream stream(std::move(c->stream));
    c->websocket = &stream;
    // The websocket layer has timeouts of its own, set on the next line, so the deadline of the
    // TCP stream below is switched off to keep the two from interfering.
    beast::get_lowest_layer(stream).expires_never();
    stream.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    stream.set_option(ws::stream_base::decorator([extra = std::move(extra)](ws::response_type& r) {
        // Headers from the application's response are added to the handshake answer. Values with a
        // line break are left out, as in response_head.
        for (const auto& [name, value] : extra)
            if (value.find_first_of("\r\n") == std::string::npos) r.set(name, value);
    }));
    error_code ec;
    // Bytes read past the request head belong to the websocket.
    stream.next_layer().socket();  // keep the same socket
    co_await stream.async_accept(parser.get(), on_error(ec));
    if (!ec) {
        WsSession session(stream, c->executor);
        try {
            co_await body.session(session);
        } catch (const std::exception& e) {
            log(Level::Error, "websocket session failed: " + escape_for_log(e.what()));
        }
        co_await session.close();
    }
    // Cleared before this coroutine ends, since it points at the local stream. A close_now()
    // posted later then works on the connection's own stream.
    c->websocket = nullptr;
    c->close_now();
    error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
}

// ---- requests ----

constexpr std::size_t kBodyReadRoom = 256 * 1024;

// Before the first byte of a body: a declared length over the limit is refused unread, and a
// client waiting for 100 Continue is told to send. False when the body is not to be read.
asio::awaitable<bool> begin_body(Connection& c, Parser& p, Request& r, bool& must_close) {
    const auto limit = r.body_limit();
    const auto length = p.content_length();
    if (limit && length && *length > *limit) {
        detail::RequestAccess::set_body_too_large(r);
        must_close = true;
        co_return false;
    }
    auto expect = p.get()[bhttp::field::expect];
    if (iequals(std::string_view(expect.data(), expect.size()), "100-continue") && p.get().version() >= 11) {
        if (!co_await write_all(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
            must_close = true;
            detail::RequestAccess::set_body_failed(r, "connection closed");
            co_return false;
        }
    }
    // Beast reads as much as the buffer has room for, and the head left it small: without room
    // a large body would arrive 512 bytes at a time.
    c.buffer.reserve(kBodyReadRoom);
    co_return true;
}

// Gathers the whole body into the request. On failure consumed stays false, which makes serve_one
// close the connection, and the cause is recorded in the request for the application to see.
asio::awaitable<void> read_body(Connection& c, Parser& p, Request& r, bool& consumed, bool& must_close) {
    if (!co_await begin_body(c, p, r, must_close)) co_return;
    const auto limit = r.body_limit();
    if (limit) p.body_limit(static_cast<std::uint64_t>(*limit));
    else p.body_limit(boost::none);
    while (!p.is_done()) {
        error_code ec;
        // The deadline is renewed for each read, so it limits the silence between pieces and not
        // the length of the upload.
        c.stream.expires_after(c.server->options.read_timeout);
        co_await bhttp::async_read_some(c.stream, c.buffer, p, on_error(ec));
        c.stream.expires_never();
        if (ec) {
            must_close = true;
            if (ec == bhttp::error::body_limit) detail::RequestAccess::set_body_too_large(r);
            else detail::RequestAccess::set_body_failed(r, ec.message());
            co_return;
        }
    }
    consumed = true;
    detail::RequestAccess::set_body(r, std::move(p.get().body()));
}

// A body read piece by piece: the head's parser is moved into one that writes into a buffer we
// hand it, so nothing gathers the body.
struct BodyStream {
    using StreamParser = bhttp::request_parser<bhttp::buffer_body>;
    // Null until the first piece is asked for; from then on it holds the parse state and the
    // original parser has been moved from.
    std::unique_ptr<StreamParser> parser;
    std::uint64_t received = 0;
    // Stays set after a refusal or failure, so further calls return nullopt at once and do not
    // read from a broken stream.
    bool refused = false;
};

constexpr std::size_t kBodyPiece = 256 * 1024;

// Returns the next bytes of the body, at most kBodyPiece of them, or nullopt at its end or on
// failure. The two are told apart by the error recorded in the request.
asio::awaitable<std::optional<std::string>> read_body_piece(Connection& c, Parser& p, BodyStream& s, Request& r,
                                                            bool& consumed, bool& must_close) {
    if (s.refused) co_return std::nullopt;
    if (!s.parser) {
        if (!co_await begin_body(c, p, r, must_close)) {
            s.refused = true;
            co_return std::nullopt;
        }
        // Beast permits this change of body type only before body bytes have been parsed, so it
        // happens on the first call and must not follow read_body.
        s.parser = std::make_unique<BodyStream::StreamParser>(std::move(p));
        // Counted here instead, on the bytes handed out, whether the length was declared or not.
        s.parser->body_limit(boost::none);
    }
    const auto limit = r.body_limit();
    std::string piece(kBodyPiece, '\0');
    while (!s.parser->is_done()) {
        auto& body = s.parser->get().body();
        // Beast advances data and shrinks size as it fills the piece, so both are set again before
        // another read.
        body.data = piece.data();
        body.size = piece.size();
        error_code ec;
        c.stream.expires_after(c.server->options.read_timeout);
        co_await bhttp::async_read_some(c.stream, c.buffer, *s.parser, on_error(ec));
        c.stream.expires_never();
        if (ec == bhttp::error::need_buffer) ec = {};  // our piece is full
        if (ec) {
            must_close = true;
            s.refused = true;
            detail::RequestAccess::set_body_failed(r, ec.message());
            co_return std::nullopt;
        }
        // size now holds the room left over: 262144 bytes offered with 196608 remaining means
        // 65536 were received.
        const std::size_t got = piece.size() - s.parser->get().body().size;
        // Noted along with the last piece, so the connection can be reused even if the handler
        // does not call again to get the closing nullopt.
        if (s.parser->is_done()) consumed = true;
        // A read may bring framing and no body bytes. Reading on avoids handing out an empty piece
        // that a handler could take for the end.
        if (got == 0) continue;
        s.received += got;
        // Counts across pieces. With a limit of 1000000 and full pieces, the fourth brings the
        // total to 1048576 and is withheld, while the first three have already reached the
        // handler.
        if (limit && s.received > *limit) {
            must_close = true;
            s.refused = true;
            detail::RequestAccess::set_body_too_large(r);
            co_return std::nullopt;
        }
        piece.resize(got);
        co_return piece;
    }
    consumed = true;
    co_return std::nullopt;
}

// Sends a byte range through a user-space buffer. pread takes an explicit offset and leaves the
// descriptor's own position alone. False means the response is incomplete, so the connection must
// not be reused.
asio::awaitable<bool> write_file_copying(Connection& c, const FileBody& f, std::uint64_t offset, std::uint64_t left) {
    std::vector<char> buf(256 * 1024);
    while (left > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        ssize_t n = ::pread(f.file->fd(), buf.data(), want, static_cast<off_t>(offset));
        if (n <= 0) co_return false;  // the file shrank under us: the promised length cannot be kept
        if (!co_await write_all(c, std::string_view(buf.data(), static_cast<std::size_t>(n)))) co_return false;
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
    co_return true;
}

// The kernel copies file pages straight to the socket; the coroutine only waits while the socket
// is full. Falls back to read-and-write where the file system cannot do that.
asio::awaitable<bool> write_file(Connection& c, const FileBody& f) {
    auto& sock = c.stream.socket();
    error_code ec;
    // sendfile is called on the raw descriptor, so the socket must be non-blocking at that level;
    // otherwise a slow client would hold up the io_context thread. If the mode cannot be set, the
    // copying path is used.
    sock.native_non_blocking(true, ec);
    if (ec) co_return co_await write_file_copying(c, f, f.offset, f.length);
    std::uint64_t offset = f.offset, left = f.length;
    asio::steady_timer deadline(c.executor);
    while (left > 0) {
        // sendfile updates this copy instead of the file's own position; progress is tracked from
        // the returned count.
        off_t off = static_cast<off_t>(offset);
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::uint64_t{1} << 30));
        ssize_t n = ::sendfile(sock.native_handle(), f.file->fd(), &off, want);
        if (n > 0) {
            offset += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) co_return false;  // the file shrank under us
        if (errno == EINTR) continue;
        // Copying resumes from the offset reached so far, so bytes already sent are not repeated
        // after the head's content-length.
        if (errno == EINVAL || errno == ENOSYS) co_return co_await write_file_copying(c, f, offset, left);
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        // Waiting on the raw socket bypasses the TCP stream's deadline, so a separate timer
        // cancels the wait when write_timeout passes. It is restarted for each wait and bounds one
        // stall, not the whole file.
        deadline.expires_after(c.server->options.write_timeout);
        deadline.async_wait([&sock](const error_code& e) {
            if (!e) sock.cancel();
        });
        co_await sock.async_wait(tcp::socket::wait_write, on_error(ec));
        deadline.cancel();
        if (ec) co_return false;
    }
    co_return true;
}

// Serves one request; true when the connection may carry another.
asio::awaitable<bool> serve_one(std::shared_ptr<Connection> c, Parser& parser) {
    auto& head = parser.get();
    Headers headers;
    for (const auto& f : head) {
        auto n = f.name_string();
        auto v = f.value();
        headers.add(std::string_view(n.data(), n.size()), std::string(v.data(), v.size()));
    }
    auto method = head.method_string();
    auto target = head.target();
    Request req(std::string(method.data(), method.size()), std::string(target.data(), target.size()),
                std::move(headers));
    req.set_remote_address(c->remote);
    // A request without a body is complete once its head is parsed; it gets no body sources and
    // leaves nothing unread.
    bool consumed = parser.is_done();
    bool must_close = false;
    BodyStream body_stream;
    if (!consumed)
        detail::RequestAccess::set_body_sources(
            req,
            [&c = *c, &parser, &consumed, &must_close](Request& r) {
                return read_body(c, parser, r, consumed, must_close);
            },
            [&c = *c, &parser, &body_stream, &consumed, &must_close](Request& r) {
                return read_body_piece(c, parser, body_stream, r, consumed, must_close);
            });
    // These values are taken before the handler runs because a streamed body moves the parser
    // away, and head refers into it.
    const bool is_head = head.method() == bhttp::verb::head;
    const bool http10 = head.version() < 11;
    bool keep_alive = head.keep_alive();
    const bool upgrade = ws::is_upgrade(head);

    Response res;
    try {
        res = co_await c->server->app.handle(req);
    } catch (const std::exception& e) {
        log(Level::Error, "unhandled exception: " + escape_for_log(e.what()));
        res = text(500, std::string(rejection::kPanicked));
    } catch (...) {
        log(Level::Error, "unhandled exception");
        res = text(500, std::string(rejection::kPanicked));
    }
    if (!consumed) {
        must_close = true;  // an unread body is still on the wire
        c->linger = true;
    }
    // Evaluated after the handler, so a stop that began meanwhile is reflected in the connection
    // header the client receives.
    keep_alive = keep_alive && !must_close && !c->closing && !c->server->stopping;

    if (auto* wsb = std::get_if<WebSocketBody>(&res.body)) {
        // A switch needs status 101, a request that asked for it and no leftover body; otherwise
        // the raw bytes would not line up with websocket frames. Other cases get a plain 400.
        if (res.status == 101 && upgrade && !must_close) {
            co_await run_websocket(c, parser, std::move(*wsb), res.headers);
            co_return false;
        }
        res = text(400, "Connection header did not include 'upgrade'");
    }

    HeadOptions o;
    o.keep_alive = keep_alive;
    o.http10 = http10;
    if (auto* s = res.text_body()) {
        // A HEAD answer still states the length that a GET would have, and then leaves out the
        // body.
        if (!has_no_body(res.status)) o.content_length = s->size();
        std::string out = response_head(res, o);
        if (!is_head && !has_no_body(res.status)) out += *s;
        co_return co_await write_all(*c, out) && keep_alive;
    }
    if (auto* f = std::get_if<FileBody>(&res.body)) {
        o.content_length = f->length;
        std::string head_text = response_head(res, o);
        if (!co_await write_all(*c, head_text)) co_return false;
        if (is_head) co_return keep_alive;
        co_return co_await write_file(*c, *f) && keep_alive;
    }
    auto& sse = std::get<SseBody>(res.body);
    o.chunked = !http10;
    // HTTP/1.0 has no chunked coding, so the stream's end is marked by closing the connection and
    // keep-alive is turned off before the head is built.
    if (http10) o.keep_alive = keep_alive = false;
    std::string head_text = response_head(res, o);
    if (!co_await write_all(*c, head_text)) co_return false;
    if (is_head) co_return false;
    bool clean = co_await run_sse(c, std::move(sse), o.chunked);
    co_return clean && keep_alive;
}

// Reads and drops what the client still sends after an early answer (413, 404 on an upload),
// so it can finish writing and read that answer instead of failing on a reset.
asio::awaitable<void> drain(Connection& c) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<char> scratch(64 * 1024);
    // Two bounds apply: 5 s in total and 1 s for a single read. The total is checked before a read
    // starts, so a slow client can hold this for about 6 s.
    while (!c.server->stopping && std::chrono::steady_clock::now() < until) {
        error_code ec;
        c.stream.expires_after(std::chrono::seconds(1));
        co_await c.stream.async_read_some(asio::buffer(scratch), on_error(ec));
        if (ec) break;
    }
    c.stream.expires_never();
}

// The life of one connection: read a head, serve it, repeat while it may be reused, then close and
// deregister. It owns the strong pointer that keeps the Connection alive.
asio::awaitable<void> session(std::shared_ptr<Connection> c) {
    error_code ec;
    auto ep = c->stream.socket().remote_endpoint(ec);
    if (!ec) c->remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    const auto& opt = c->server->options;
    for (;;) {
        // Set before the check below, so a stop() that arrives while the next head is awaited
        // finds the connection idle and closes it, which ends the pending read with an error.
        c->idle = true;
        if (c->closing || c->server->stopping) break;
        // A Beast parser handles one message, so a new one is made for each request. The
        // connection's buffer is kept, since it may already hold the start of a pipelined request.
        auto parser = std::make_unique<Parser>();
        parser->header_limit(static_cast<std::uint32_t>(opt.header_limit));
        // The limit depends on the layers and is applied when the body is read. Left in place,
        // Beast's default could refuse a large declared length while the head is still being
        // parsed.
        parser->body_limit(boost::none);
        c->stream.expires_after(opt.idle_timeout);
        co_await bhttp::async_read_header(c->stream, c->buffer, *parser, on_error(ec));
        c->idle = false;
        c->stream.expires_never();
        if (ec) {
            unsigned refusal = 0;
            // An oversized head gets 431 and malformed HTTP gets 400. A client that hung up, a
            // timeout or a socket error falls outside Beast's HTTP parse errors or is excluded by
            // name, and gets no answer.
            if (ec == bhttp::error::header_limit) refusal = 431;
            else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                     ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
                refusal = 400;
            if (refusal) {
                std::string answer = response_head(empty(refusal), {0, false, false, false});
                co_await write_all(*c, answer);
            }
            break;
        }
        bool again = false;
        try {
            again = co_await serve_one(c, *parser);
        } catch (const std::exception& e) {
            log(Level::Error, "connection failed: " + escape_for_log(e.what()));
        }
        if (!again || c->websocket) break;
    }
    if (!c->websocket) {
        // Closing the sending side first tells the client the answer is complete while its own
        // data can still be received by drain().
        c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (c->linger && !ec) co_await drain(*c);
        c->stream.socket().close(ec);
    }
    // Comes after the socket is closed, because removing the last connection during a stop may
    // fire on_stopped.
    c->server->remove(c.get());
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self) {
    for (;;) {
        // A strand for each connection lets connections run in parallel on several threads, while
        // the code of a single one stays serialized without locks.
        auto strand = asio::make_strand(self->ioc);
        error_code ec;
        tcp::socket socket = co_await self->acceptor->async_accept(strand, on_error(ec));
        if (ec) {
            if (self->stopping || ec == asio::error::operation_aborted || !self->acceptor->is_open()) co_return;
            log(Level::Warn, "accept failed: " + ec.message());
            // Out of descriptors and the like: wait rather than spin.
            asio::steady_timer pause(self->strand, std::chrono::milliseconds(50));
            co_await pause.async_wait(on_error(ec));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto c = std::make_shared<Connection>(std::move(socket), self);
        // Registered before its session starts, so the session's closing remove() finds an entry
        // to erase.
        self->add(c);
        asio::co_spawn(c->executor, session(c), asio::detached);
    }
}

}  // namespace

Server::Server(asio::io_context& ioc, App app, ServerOptions options)
    : impl_(std::make_shared<Impl>(ioc, std::move(app), options)) {}

// stop() merely posts the work; the posted handler holds the Impl, so the destructor does not wait
// for connections to finish.
Server::~Server() { stop(); }

// Moves an acceptor made elsewhere onto the server's strand by taking over its descriptor. The
// protocol is read first because the descriptor is gone after release(). There is no listen call
// here, so the acceptor must already be listening.
void Server::bind(tcp::acceptor acceptor) {
    auto protocol = acceptor.local_endpoint().protocol();
    impl_->acceptor.emplace(impl_->strand, protocol, acceptor.release());
}

void Server::listen(const std::string& address, unsigned short port) {
    try {
        tcp::endpoint ep(asio::ip::make_address(address), port);
        tcp::acceptor a(impl_->strand);
        a.open(ep.protocol());
        a.set_option(tcp::acceptor::reuse_address(true));
        a.bind(ep);
        a.listen(128);
        // Stored after each step has succeeded, so a failed listen() leaves the earlier acceptor
        // in place.
        impl_->acceptor.emplace(std::move(a));
    } catch (const boost::system::system_error& e) {
        throw std::system_error(e.code().value(), std::system_category(), e.what());
    }
}

// Gives 0 when there is no acceptor or its endpoint cannot be read, as after it has been closed.
// After listen() with port 0, this is the port the system picked.
unsigned short Server::local_port() const {
    error_code ec;
    return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

// Returns at once; connections are accepted while the caller's io_context runs.
void Server::run() {
    if (!impl_->acceptor) throw std::logic_error("Server::run before listen or bind");
    asio::co_spawn(impl_->strand, accept_loop(impl_), asio::detached);
}

// Stops accepting, closes idle connections, and gives busy ones the grace period before closing
// them too. The exchange makes repeated calls, the destructor's included, do nothing.
void Server::stop() {
    auto self = impl_;
    if (self->stopping.exchange(true)) return;
    asio::post(self->strand, [self] {
        error_code ec;
        if (self->acceptor) self->acceptor->close(ec);
        {
            // The scope ends before snapshot(), which takes the same mutex.
            std::lock_guard lock(self->mutex);
            self->listener_closed = true;
            self->notify_if_stopped();
        }
        auto conns = self->snapshot();
        if (conns.empty()) return;
        for (auto& c : conns)
            asio::post(c->executor, [c] {
                c->closing = true;
                if (c->idle) c->close_now();
            });
        // Should the last connection leave while this handler runs, the cancel posted by remove()
        // waits its turn on the same strand and so finds the timer already armed.
        self->grace_timer.expires_after(self->options.grace);
        self->grace_timer.async_wait([self](error_code) {
            for (auto& c : self->snapshot()) asio::post(c->executor, [c] { c->close_now(); });
        });
    });
}

// Replaces a callback that has not fired yet. When the server has already stopped, the check here
// posts the new one at once, so registering late does not miss the event.
void Server::on_stopped(std::function<void()> fn) {
    std::lock_guard lock(impl_->mutex);
    impl_->on_stopped = std::move(fn);
    impl_->notify_if_stopped();
}

}  // namespace velmor::http

/*
 * Turns spdlog messages into text lines, writes them to standard output and fans them out to
 * in-process subscribers. A log call reaches DualSink, which formats it with LineFormatter and
 * hands the bytes to DualWriter; that writes them out and sends a UTF-8 copy through the one
 * process-wide LogChannel. The channel keeps a bounded queue per subscriber, and forward_logs
 * drains one such queue into the application state. Where both locks are held, the channel's mutex
 * is taken before a slot's mutex, and changes must keep that order to avoid deadlock.
 */
#include "server/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "server/state.hpp"

namespace velmor::server::logger {
namespace asio = boost::asio;

// One subscriber's queue, shared between its Receiver and the channel's slots_. The mutex here
// guards lines and lagged.
struct LogChannel::Receiver::Slot {
    std::mutex mutex;
    std::deque<std::string> lines;
    std::uint64_t lagged = 0;
    // The doorbell of a receiver waiting right now; it lives in the waiting coroutine's frame
    // (so it dies with its executor) and is guarded by the channel's mutex.
    asio::experimental::concurrent_channel<void(boost::system::error_code)>* bell = nullptr;
};

namespace {

std::atomic<LogChannel*> g_channel{nullptr};
std::atomic<bool> g_installed{false};

// Builds the module path from the source file name: "src/server/logger.cpp" becomes
// "velmor::server::logger", and "src/main.cpp" becomes plain "velmor" because a "main" part is
// skipped. A path under tests/ keeps that directory, giving "velmor::tests::...". A null or empty
// name yields "velmor".
std::string module_path_of(const char* file) {
    if (!file || !*file) return "velmor";
    std::string_view f(file);
    if (auto pos = f.rfind("src/"); pos != std::string_view::npos) f.remove_prefix(pos + 4);
    else if (auto t = f.rfind("tests/"); t != std::string_view::npos) f.remove_prefix(t);
    if (auto dot = f.rfind('.'); dot != std::string_view::npos) f = f.substr(0, dot);
    std::string out = "velmor";
    for (auto part_start = std::size_t{0}; part_start <= f.size();) {
        auto slash = f.find('/', part_start);
        auto part = f.substr(part_start, slash == std::string_view::npos ? std::string_view::npos : slash - part_start);
        if (!part.empty() && part != "main") { out += "::"; out += part; }
        if (slash == std::string_view::npos) break;
        part_start = slash + 1;
    }
    return out;
}

std::string_view source_path_of(const char* file) {
    std::string_view f(file ? file : "");
    // The last "src/" wins, so a checkout that itself lies below another src directory still gives
    // a path relative to the project.
    auto pos = f.rfind("src/");
    if (pos != std::string_view::npos) f.remove_prefix(pos);
    return f;
}

class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        auto since_epoch = msg.time.time_since_epoch();
        auto secs = duration_cast<seconds>(since_epoch);
        auto micros = duration_cast<microseconds>(since_epoch - secs).count();
        std::time_t t = secs.count();
        std::tm utc{};
        gmtime_r(&t, &utc);
        // strftime stops at whole seconds, so the microseconds are added below, zero-padded to six
        // digits: 42 microseconds prints as ".000042Z".
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
        // Level names are padded to five characters so the columns line up; critical shares ERROR,
        // and a level without a case prints as INFO.
        const char* level = " INFO";
        switch (msg.level) {
            case spdlog::level::critical:
            case spdlog::level::err: level = "ERROR"; break;
            case spdlog::level::warn: level = " WARN"; break;
            case spdlog::level::debug: level = "DEBUG"; break;
            case spdlog::level::trace: level = "TRACE"; break;
            default: break;
        }
        fmt::format_to(std::back_inserter(dest), "{}.{:06}Z {} {}: ", stamp, micros, level,
                       module_path_of(msg.source.filename));
        if (msg.source.filename) {
            fmt::format_to(std::back_inserter(dest), "{}:{}: ", source_path_of(msg.source.filename), msg.source.line);
        }
        // The payload goes in byte for byte, so a newline inside it stays a newline; with_fields
        // escapes values before they get here.
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// null_mutex means the base class does no locking. Threads can log at once because the buffer is
// local, LineFormatter has no members and the channel locks itself; state added to this sink or
// its formatter would need its own lock.
class DualSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        DualWriter::write(std::string_view(buf.data(), buf.size()));
    }
    void flush_() override {}
};

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they count as invalid along
    // with stray continuation bytes.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Three-byte forms are refused when overlong (E0 followed by less than A0) or when they encode
    // a surrogate (ED followed by more than 9F).
    if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F))) return 0;
    // Likewise F0 followed by less than 90 is overlong, and F4 followed by more than 8F lies above
    // U+10FFFF.
    if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F))) return 0;
    return n;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (auto n = utf8_seq_len(bytes, i)) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Moving on by a single byte resynchronises at the next valid sequence; a cut-off "E2
            // 82" at the end therefore yields two replacement characters.
            ++i;
        }
    }
    return out;
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The comparison uses the unsigned value, so UTF-8 bytes from 0x80 up pass
                // unchanged, while escape (0x1B) becomes the text \x1b.
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
                else out += ch;
        }
    }
    return out;
}

std::string with_fields(std::string_view message,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string out(message);
    for (auto& [key, value] : fields) {
        out += ' ';
        out += key;
        out += '=';
        out += escape_control(value);
    }
    return out;
}

// Never waits for a slow subscriber: once a queue holds 100 lines, the next one pushes out the
// oldest and raises lagged by one.
void LogChannel::send(std::string line) {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) {
        std::lock_guard slot_lock(slot->mutex);
        slot->lines.push_back(line);
        while (slot->lines.size() > CAPACITY) {
            slot->lines.pop_front();
            ++slot->lagged;
        }
        // The bell is rung under the channel's mutex, which recv also takes to clear the pointer,
        // so the doorbell cannot be destroyed during this call.
        if (slot->bell) slot->bell->try_send(boost::system::error_code{});
    }
}

// The receiver keeps a plain pointer to the channel, so the channel must outlive it; the one from
// get_log_sender is never freed.
LogChannel::Receiver LogChannel::subscribe() {
    auto slot = std::make_shared<Receiver::Slot>();
    std::lock_guard lock(mutex_);
    slots_.push_back(slot);
    return Receiver(this, std::move(slot));
}

std::size_t LogChannel::subscriber_count() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

LogChannel::Receiver::Receiver(LogChannel* channel, std::shared_ptr<Slot> slot)
    : channel_(channel), slot_(std::move(slot)) {}

// Clearing the source's channel_ makes its destructor do nothing, so the slot stays registered for
// the new owner. A moved-from receiver must not be read from.
LogChannel::Receiver::Receiver(Receiver&& o) noexcept
    : channel_(std::exchange(o.channel_, nullptr)), slot_(std::move(o.slot_)) {}

LogChannel::Receiver::~Receiver() {
    if (!channel_ || !slot_) return;
    // Unregister under the channel lock, so no sender touches the doorbell after this.
    std::lock_guard lock(channel_->mutex_);
    auto& v = channel_->slots_;
    v.erase(std::remove(v.begin(), v.end(), slot_), v.end());
}

std::optional<LogChannel::Received> LogChannel::Receiver::try_recv() {
    std::lock_guard lock(slot_->mutex);
    // The loss is reported before the surviving lines, since the dropped ones were older, and the
    // count restarts at zero.
    if (slot_->lagged) return Received{std::nullopt, std::exchange(slot_->lagged, 0)};
    if (slot_->lines.empty()) return std::nullopt;
    Received r{std::move(slot_->lines.front()), 0};
    slot_->lines.pop_front();
    return r;
}

// A slot has room for one bell, so a receiver must have at most one recv pending at a time.
asio::awaitable<LogChannel::Received> LogChannel::Receiver::recv() {
    for (;;) {
        if (auto r = try_recv()) co_return std::move(*r);
        // With room for one signal, a ring that comes before async_receive starts is kept. Further
        // rings can be refused without loss, because the lines themselves sit in the queue.
        asio::experimental::concurrent_channel<void(boost::system::error_code)> bell(co_await asio::this_coro::executor, 1);
        struct Registration {
            LogChannel* channel;
            Slot* slot;
            ~Registration() {
                std::lock_guard lock(channel->mutex_);
                slot->bell = nullptr;
            }
        };
        {
            std::lock_guard lock(channel_->mutex_);
            slot_->bell = &bell;
        }
        // Declared after bell, so it is destroyed first and clears the pointer while the bell
        // still exists, also when the coroutine is cancelled.
        Registration registration{channel_, slot_.get()};
        // Looks again now that the bell is registered: a line sent between the first check and the
        // registration rang nothing and would otherwise wait unseen for the next one.
        if (auto r = try_recv()) co_return std::move(*r);
        co_await bell.async_receive(asio::use_awaitable);
    }
}

LogChannel& get_log_sender() {
    static LogChannel* channel = [] {
        auto* c = new LogChannel();  // lives for the process
        // The release store pairs with the acquire load in log_channel_if_created, so a thread
        // that sees the pointer also sees the finished channel.
        g_channel.store(c, std::memory_order_release);
        return c;
    }();
    return *channel;
}

LogChannel* log_channel_if_created() { return g_channel.load(std::memory_order_acquire); }

void DualWriter::write(std::string_view bytes) {
    // The result is dropped on purpose: a failed or short write is not retried, and the line still
    // goes to the channel.
    [[maybe_unused]] auto ignored = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (auto* channel = log_channel_if_created()) channel->send(lossy_utf8(bytes));
}

void init_logging() {
    // Created before the logger is installed, so its very first line already finds a channel.
    get_log_sender();
    if (g_installed.exchange(true)) {
        std::fputs("Unable to install global subscriber\n", stderr);
        std::exit(101);
    }
    auto sink = std::make_shared<DualSink>();
    sink->set_formatter(std::make_unique<LineFormatter>());
    auto logger = std::make_shared<spdlog::logger>("velmor", std::move(sink));
    logger->set_level(spdlog::level::info);
    // Turns off flushing by level; the sink writes each line straight to the descriptor and
    // buffers nothing.
    logger->flush_on(spdlog::level::off);
    spdlog::set_default_logger(std::move(logger));
}

// Owns the receiver by value, so ending the coroutine also ends the subscription. A lag note goes
// directly into the state and not through the logger.
asio::awaitable<void> forward_logs(LogChannel::Receiver receiver, state::AppState state) {
    for (;;) {
        auto got = co_await receiver.recv();
        if (got.line) {
            state.add_server_log(*got.line);
        } else if (got.lagged) {
            state.add_server_log(fmt::format("[Velmor] Log forwarder fell behind; {} log lines were dropped\n", got.lagged));
        }
    }
}

}  // namespace velmor::server::logger

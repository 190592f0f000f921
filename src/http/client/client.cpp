/*
 * Sends HTTP requests from coroutines over libcurl's multi interface, with one background thread
 * driving the transfers. A send builds a Transfer on the caller's thread, stores the coroutine's
 * handler in a Pending and posts start() to the driver. From there socket and timer events go
 * through Core::act into libcurl, whose callbacks collect headers and body, and drain() reports
 * the outcome. Buffered requests resume once with the whole response; streamed ones resume at the
 * head and then for each next_chunk. A Transfer and its Core refer to each other while it runs, so
 * each way of ending must drop that link.
 */
#include "http/client/client.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace velmor::http::client {

namespace {

// libcurl caps its connection cache as a whole, not per host, so the per-host option is multiplied
// by this: 2 idle connections per host give a cache of 16.
constexpr std::size_t HOSTS_PER_POOL = 8;
// Unread streamed data beyond this pauses the transfer until the consumer catches up.
constexpr std::size_t STREAM_HIGH_WATER = 1 << 20;

// One thread drives every client's transfers. It is never joined by destruction: at exit it is
// stopped before OpenSSL's own exit handlers run, and its objects are left to the OS.
class Driver {
public:
    // The pointer is set once under the language's guard for local statics. If the constructor
    // throws, nothing is stored and the next call tries again.
    static Driver& get() {
        static Driver* driver = new Driver();
        return *driver;
    }
    asio::io_context& io() { return io_; }

private:
    // The work guard keeps run() from returning while no transfer is active, so the thread lives
    // until stop() is called.
    Driver() : work_(io_.get_executor()) {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw Error(Error::Kind::Other, "libcurl initialisation failed");
        }
        thread_ = std::thread([this] {
            // An exception from a handler leaves run() but does not stop the io_context, so the
            // loop enters it again and the other transfers go on. A normal return means it was
            // stopped.
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "[Velmor] ERROR: HTTP client driver: %s\n", e.what());
                }
            }
        });
        // Registered after curl_global_init, so it runs before OpenSSL's exit handler.
        std::atexit([] {
            auto& d = get();
            d.io_.stop();
            // exit() may be called from a handler on the driver thread itself, and a thread cannot
            // join itself.
            if (d.thread_.joinable() && d.thread_.get_id() != std::this_thread::get_id()) d.thread_.join();
        });
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

asio::io_context& driver() { return Driver::get().io(); }

void warn(const std::string& text) { std::fprintf(stderr, "[Velmor] WARNING: %s\n", text.c_str()); }

// Starts with one empty piece, so empty text gives one empty string and "a,,b" gives "a", "" and
// "b". With brackets set, separators inside [ ] do not count: "host:443:[::1]:8080" splits into
// four parts, not six.
std::vector<std::string> split(std::string_view text, char sep, bool brackets = false) {
    std::vector<std::string> out(1);
    int depth = 0;
    for (char c : text) {
        if (brackets && c == '[') ++depth;
        if (brackets && c == ']') --depth;
        if (c == sep && depth == 0) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// True for an empty string as well, so callers that need at least one digit check for emptiness
// themselves.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    auto parts = split(host, '.');
    if (parts.size() != 4 || parts[0] != "127") return false;
    return std::all_of(parts.begin(), parts.end(),
                       [](const std::string& p) { return !p.empty() && p.size() <= 3 && all_digits(p); });
}

// Gives nullopt when the file cannot be opened or a read fails; an empty file gives an empty
// string, so callers can tell the two apart.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

// The test seams, read once. Only loopback targets are accepted for CONNECT_TO: the seam exists to
// reach local fakes, and a wider map would route around the address checks of guarded fetches.
struct Seams {
    // Never freed: libcurl does not copy this list, and every easy handle that is given it relies
    // on it staying valid.
    curl_slist* connect_to = nullptr;
    std::string ca_file;

    static const Seams& get() {
        static const Seams seams = load();
        return seams;
    }

private:
    static Seams load() {
        Seams s;
        if (const char* raw = std::getenv("VELMOR_TEST_CONNECT_TO"); raw && *raw) {
            std::vector<std::string> accepted;
            for (const auto& item : split(raw, ',')) {
                auto entry = trim(item);
                if (entry.empty()) continue;
                auto parts = split(entry, ':', true);
                // An entry reads host:port:target:target-port. The first port may be empty, which
                // libcurl takes as any port, but the target port must be given.
                bool ok = parts.size() == 4 && all_digits(parts[1]) && is_loopback_host(parts[2]) &&
                          !parts[3].empty() && all_digits(parts[3]);
                if (!ok) {
                    warn(fmt::format("VELMOR_TEST_CONNECT_TO entry ignored (loopback targets only): {}", entry));
                    continue;
                }
                s.connect_to = curl_slist_append(s.connect_to, entry.c_str());
                accepted.push_back(entry);
            }
            if (!accepted.empty()) {
                warn(fmt::format("test seam VELMOR_TEST_CONNECT_TO is set: {}", fmt::join(accepted, ",")));
            }
        }
        if (const char* raw = std::getenv("VELMOR_TEST_EXTRA_CA_FILE"); raw && *raw) {
            auto extra = read_file(raw);
            if (!extra) {
                warn(fmt::format("VELMOR_TEST_EXTRA_CA_FILE is unreadable and ignored: {}", raw));
            } else if (auto bundle = combine_ca(*extra)) {
                s.ca_file = *bundle;
                warn(fmt::format("test seam VELMOR_TEST_EXTRA_CA_FILE is set: {}", raw));
            }
        }
        return s;
    }

    // The system roots plus the extra file, in a private file of our own, so nothing can swap the
    // bundle between our check and curl's reading of it.
    static std::optional<std::string> combine_ca(const std::string& extra) {
        std::string system_path = "/etc/ssl/certs/ca-certificates.crt";
        if (CURL* probe = curl_easy_init()) {
            char* path = nullptr;
            // libcurl's own default bundle path wins over the fallback above. The text is copied
            // here because the pointer belongs to the probe handle, which is about to be cleaned
            // up.
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) system_path = path;
            curl_easy_cleanup(probe);
        }
        std::string bundle = read_file(system_path).value_or("");
        // Without this line break, a system bundle that lacks a final newline would run its last
        // END line into the BEGIN line of the extra certificate.
        bundle += "\n";
        bundle += extra;
        auto pattern = (std::filesystem::temp_directory_path() / "velmor-ca-XXXXXX").string();
        // mkstemp replaces the X's in place and creates the file readable and writable by its
        // owner only, so pattern holds the real name from here on.
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            warn("VELMOR_TEST_EXTRA_CA_FILE ignored: cannot create the combined bundle");
            return std::nullopt;
        }
        std::size_t done = 0;
        // write() may take only part of the data, so the loop moves on by what was accepted. An
        // error or a zero count leaves done short, which the check below turns into a removed file
        // and no bundle.
        while (done < bundle.size()) {
            auto n = ::write(fd, bundle.data() + done, bundle.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (done != bundle.size()) {
            ::unlink(pattern.c_str());
            warn("VELMOR_TEST_EXTRA_CA_FILE ignored: cannot write the combined bundle");
            return std::nullopt;
        }
        // atexit takes a plain function without captures, so the path has to live in a static for
        // the lambda to reach it.
        static std::string to_remove;
        to_remove = pattern;
        std::atexit([] { ::unlink(to_remove.c_str()); });
        return pattern;
    }
};

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Accepts printable ASCII other than space and the separators, which is the form HTTP demands of
// methods and header names: "X-Id" passes, while "X Id", "X:Id" and the empty string do not.
bool is_token(std::string_view s) {
    static constexpr std::string_view SEPARATORS = "()<>@,;:\\\"/[]?={} \t";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return c > 32 && c < 127 && SEPARATORS.find(static_cast<char>(c)) == std::string_view::npos;
    });
}

bool is_header_value(std::string_view s) {
    // The length is passed explicitly because the literal contains a NUL, at which a plain C
    // string would end and leave NUL out of the search.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Folds libcurl's codes into the few kinds callers can act on; the long group covers handshake,
// certificate and TLS engine problems. A code not listed becomes Other, and the detail survives
// only in the message text.
Error::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return Error::Kind::Timeout;
        case CURLE_COULDNT_CONNECT: return Error::Kind::Connect;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return Error::Kind::Resolve;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED: return Error::Kind::Tls;
        case CURLE_TOO_MANY_REDIRECTS: return Error::Kind::TooManyRedirects;
        case CURLE_WRITE_ERROR: return Error::Kind::BodyWrite;
        case CURLE_ABORTED_BY_CALLBACK: return Error::Kind::Cancelled;
        default: return Error::Kind::Other;
    }
}

}  // namespace

std::string_view to_string(Error::Kind kind) {
    // The switch has no default, so a compiler can point out a kind added later without a name.
    switch (kind) {
        case Error::Kind::Timeout: return "timeout";
        case Error::Kind::Connect: return "connect";
        case Error::Kind::Resolve: return "resolve";
        case Error::Kind::Tls: return "tls";
        case Error::Kind::TooManyRedirects: return "too many redirects";
        case Error::Kind::BodyWrite: return "body write";
        case Error::Kind::Cancelled: return "cancelled";
        case Error::Kind::Other: break;
    }
    return "other";
}

// Makes a URL fit for error messages by removing the user name, password, options, query and
// fragment: one ending in /a?k=1#f comes back ending in /a. Text that cannot be parsed is replaced
// as a whole, so the raw input is not echoed.
std::string redact_url(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return "<url>";
    std::string text(url);
    std::string out = "<invalid url>";
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        for (auto part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
            curl_url_set(u, part, nullptr, 0);
        }
        char* s = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
            out = s;
            curl_free(s);
        }
    }
    curl_url_cleanup(u);
    return out;
}

// Names are compared without regard to case, and the first match wins. Use header_values for
// headers that may be repeated, such as Set-Cookie.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> ResponseHead::header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) out.push_back(v);
    }
    return out;
}

namespace detail {

// A completion handler kept across threads: it holds its executor's work (so the caller's
// io_context keeps running while we wait) and is always resumed on that executor.
template <class... Args>
class Pending {
public:
    Pending() = default;
    template <class Handler>
    explicit Pending(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    explicit operator bool() const { return impl_ != nullptr; }

    void complete(Args... args) {
        // The handler is moved out before it is used, so a second complete() does nothing and the
        // member is free to take the next handler.
        auto impl = std::move(impl_);
        if (impl) impl->complete(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void complete(Args... args) = 0;
    };
    template <class Handler>
    struct Impl : Base {
        // Members are initialised in declaration order, so slot and work must stay declared above
        // handler: both are read from h before it is moved away.
        explicit Impl(Handler h)
            : slot(asio::get_associated_cancellation_slot(h)),
              work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
              handler(std::move(h)) {}
        void complete(Args... args) override {
            // Only the posted handler holds the caller's work: were the last tracked copy to die
            // here, the caller's run() could return and free its io_context under our feet.
            auto ex = asio::prefer(work, asio::execution::outstanding_work.untracked);
            asio::post(ex, [h = std::move(handler), slot = slot, w = std::move(work),
                            ... args = std::move(args)]() mutable {
                // The slot belongs to the caller's side: clear it there, before resuming.
                if (slot.is_connected()) slot.clear();
                std::move(h)(std::move(args)...);
            });
        }
        asio::cancellation_slot slot;
        decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                              asio::execution::outstanding_work.tracked)) work;
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

// Asio's view of a descriptor that libcurl owns. wanted holds the last CURL_POLL mask asked for,
// reading and writing mark a wait in progress, and gone tells late handlers that the descriptor no
// longer belongs to this entry.
struct Socket {
    Socket(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool reading = false, writing = false, gone = false;
};

// One libcurl multi handle with its connection cache, sockets and timer. libcurl says through
// on_socket and on_timer what to wait for, and act() tells it what happened.
struct Core : std::enable_shared_from_this<Core> {
    explicit Core(ClientOptions opts) : options(std::move(opts)), timer(driver()) {
        multi = curl_multi_init();
        if (!multi) throw Error(Error::Kind::Other, "libcurl multi handle initialisation failed");
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        // Zero leaves libcurl's own cache size in force instead of turning the cache off.
        if (options.max_idle_per_host > 0) {
            curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(options.max_idle_per_host * HOSTS_PER_POOL));
        }
    }

    // Runs on the driver thread (see make_core).
    ~Core() {
        timer.cancel();
        // Deregister while curl still owns the descriptors open, so no reused number is touched.
        for (auto& [fd, s] : sockets) {
            s->gone = true;
            // Pending waits are cancelled before release(), which gives the descriptor up without
            // closing it, since closing is left to curl_multi_cleanup below.
            s->descriptor.cancel();
            s->descriptor.release();
        }
        sockets.clear();
        // Cleanup closes connections and would otherwise call back into this half-destroyed
        // object.
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_cleanup(multi);
    }

    void add(const std::shared_ptr<Transfer>& t);
    void remove(CURL* easy) {
        // Acts only on handles still listed, so a second call is harmless. The erase drops the
        // map's reference, so the caller must hold its own: if the Transfer died here, its easy
        // handle would be freed before libcurl had let go of it.
        if (active.erase(easy)) curl_multi_remove_handle(multi, easy);
    }

    void act(curl_socket_t fd, int events) {
        int running = 0;
        // The header and body callbacks run inside this call. Completions are not announced by a
        // callback but queued as messages, so each action has to be followed by drain().
        curl_multi_socket_action(multi, fd, events, &running);
        drain();
    }
    void drain();

    static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* core = static_cast<Core*>(userp);
        auto it = core->sockets.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != core->sockets.end()) {
                // The local copy keeps the Socket alive after the erase. release() leaves the
                // descriptor open because libcurl closes it; if Asio closed it too, a number
                // already reused elsewhere could be hit.
                auto s = it->second;
                core->sockets.erase(it);
                s->gone = true;
                s->descriptor.cancel();
                s->descriptor.release();
            }
            return 0;
        }
        std::shared_ptr<Socket> s;
        if (it == core->sockets.end()) {
            try {
                s = std::make_shared<Socket>(driver(), fd);
            } catch (const std::exception&) {
                return -1;
            }
            core->sockets.emplace(fd, s);
        } else {
            s = it->second;
        }
        // CURL_POLL_INOUT is the IN and OUT bits together, so trying both directions covers each
        // request; arm() returns at once for a direction that is not wanted or is already waited
        // for.
        s->wanted = what;
        core->arm(fd, s, CURL_POLL_IN);
        core->arm(fd, s, CURL_POLL_OUT);
        return 0;
    }

    // Waits for one direction. Asio's epoll registration is edge-triggered, so readiness that
    // arrived while no wait was queued is checked with poll() first instead of being missed.
    void arm(curl_socket_t fd, const std::shared_ptr<Socket>& s, int direction) {
        bool& pending = direction == CURL_POLL_IN ? s->reading : s->writing;
        if (!(s->wanted & direction) || pending || s->gone) return;
        pending = true;
        // The Core is held weakly, so an idle connection's wait does not keep it alive, while the
        // Socket is held strongly because its flags are read even after the entry was erased.
        auto handler = [weak = weak_from_this(), s, fd, direction](boost::system::error_code ec) {
            (direction == CURL_POLL_IN ? s->reading : s->writing) = false;
            auto core = weak.lock();
            if (!core || s->gone || ec == asio::error::operation_aborted) return;
            if (!(s->wanted & direction)) return;
            int ev = ec ? CURL_CSELECT_ERR : (direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
            core->act(fd, ev);
            // Each wait fires once, so it must be renewed. act() may have removed the socket
            // meanwhile, or already armed it through on_socket, which arm() notices by the pending
            // flag.
            if (!s->gone) core->arm(fd, s, direction);
        };
        pollfd p{fd, static_cast<short>(direction == CURL_POLL_IN ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, 0) > 0) {
            // Posted instead of called directly, because arm() can run inside on_socket, and
            // libcurl must not be entered again from its own callback.
            asio::post(driver(), [handler] { handler({}); });
        } else {
            s->descriptor.async_wait(direction == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                                               : asio::posix::descriptor_base::wait_write,
                                     handler);
        }
    }

    static int on_timer(CURLM*, long ms, void* userp) {
        auto* core = static_cast<Core*>(userp);
        if (ms < 0) {
            core->timer.cancel();
            return 0;
        }
        // A new expiry cancels the earlier wait, whose handler then returns on its error code, so
        // only the latest timeout counts. A delay of 0 still goes through the event loop and not
        // straight back into libcurl.
        core->timer.expires_after(std::chrono::milliseconds(ms));
        core->timer.async_wait([weak = core->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto c = weak.lock()) c->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    // Constant, so create() may read the options on the caller's thread while the driver is using
    // the Core.
    const ClientOptions options;
    CURLM* multi = nullptr;
    asio::steady_timer timer;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    // Keeps running transfers alive even when the caller has let go. Since each of them also holds
    // the Core, the cycle lasts until the transfer is removed here and resets its core.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
};

// The last reference may drop on any thread; the Core itself is only ever touched by the driver.
std::shared_ptr<Core> make_core(ClientOptions options) {
    // Deleting by a posted job also covers a transfer that drops the last reference while a Core
    // method is on the stack, as in drain(): the Core is freed only after that method has
    // returned.
    auto& io = driver();
    return std::shared_ptr<Core>(new Core(std::move(options)),
                                 [&io](Core* c) { asio::post(io, [c] { delete c; }); });
}

// One request. Built on the caller's thread; from start() on, touched only by the driver thread.
struct Transfer : std::enable_shared_from_this<Transfer> {
    enum class State { Created, Running, Done };

    Transfer(std::shared_ptr<Core> c, bool stream) : core(std::move(c)), streaming(stream) {}
    ~Transfer() {
        // The easy handle goes first because it still refers to the form and the lists freed after
        // it.
        if (easy) curl_easy_cleanup(easy);
        if (mime) curl_mime_free(mime);
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve_list);
    }

    static std::shared_ptr<Transfer> create(const std::shared_ptr<Core>& core, Request&& req, bool streaming);

    void start() {
        // A cancellation may be handled before the posted start. It leaves the state at Done, and
        // the request is then never handed to libcurl.
        if (state != State::Created) return;
        state = State::Running;
        core->add(shared_from_this());
    }

    // Ends the transfer early with Kind::Cancelled (a no-op once it has ended).
    void cancel() {
        if (state == State::Done) return;
        // In the Created state the handle has not been added yet, so there is nothing to remove
        // and only the waiting coroutine must be told.
        if (state == State::Running) core->remove(easy);
        fail(Error(Error::Kind::Cancelled, fmt::format("request cancelled ({})", safe_url)));
    }

    // The consumer went away: stop quietly.
    void abandon() {
        if (state == State::Running) core->remove(easy);
        state = State::Done;
        // Breaks the cycle with the Core. The Done state turns a cancel() that arrives later into
        // a no-op.
        core.reset();
        queue.clear();
    }

    void finished(CURLcode code) {
        if (code == CURLE_OK) {
            succeed();
        } else {
            // libcurl fills the buffer with specifics for many errors, but not for all; when it is
            // empty, the general text for the code is used.
            std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
            fail(Error(kind_of(code), fmt::format("{} ({})", text, safe_url)));
        }
    }

    void succeed() {
        state = State::Done;
        // Covers a transfer that succeeded although end_of_block() took no header block as the
        // final one.
        if (!head_ready) take_head();
        if (!streaming) {
            Response r;
            static_cast<ResponseHead&>(r) = std::move(head);
            r.body = std::move(data);
            on_response.complete(nullptr, std::move(r));
        } else {
            if (!head_delivered) deliver_head();
            // Remembered for a consumer that is not waiting right now: its next want_chunk() first
            // empties the queue and then sees the end.
            ended = true;
            if (on_chunk) on_chunk.complete(nullptr, std::nullopt);
        }
        core.reset();
    }

    // The error goes to whoever is waiting: the response, the head, or the next chunk. After the
    // head it is also stored, so data already queued is delivered first and each later
    // want_chunk() reports the same failure.
    void fail(Error e) {
        state = State::Done;
        auto ep = std::make_exception_ptr(e);
        if (!streaming) {
            on_response.complete(ep, Response{});
        } else if (!head_delivered) {
            head_delivered = true;
            // The handler's signature needs a value next to the exception. A response without a
            // transfer serves, since its destructor then has nothing to abandon.
            on_head.complete(ep, StreamingResponse(nullptr));
        } else {
            ended = true;
            failure = ep;
            if (on_chunk) on_chunk.complete(ep, std::nullopt);
        }
        core.reset();
    }

    void take_head() {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        head.status = static_cast<unsigned>(code);
        head.headers = std::move(block);
        block.clear();
        char* url = nullptr;
        // The address after any redirects. It is copied at once because the string belongs to the
        // easy handle.
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.effective_url = url;
        head_ready = true;
    }

    void deliver_head() {
        head_delivered = true;
        // From here the caller's response object holds the transfer, and dropping that object
        // abandons whatever is still running.
        StreamingResponse r(shared_from_this());
        static_cast<ResponseHead&>(r) = head;
        on_head.complete(nullptr, std::move(r));
    }

    // A blank line ends a header block; only the final response's block is kept.
    void end_of_block() {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        // Interim answers such as 100 Continue end with a blank line too; the real response
        // follows with a fresh status line.
        if (code < 200) return;
        bool has_location = std::any_of(block.begin(), block.end(), [](auto& h) { return iequals(h.first, "location"); });
        // With redirects on, a 302 with a Location is skipped and the next response is awaited. A
        // 304, or a 3xx without a Location, is final and its head is taken.
        if (follow && code >= 300 && code < 400 && code != 304 && has_location) return;  // curl goes on
        take_head();
        if (streaming && !head_delivered) deliver_head();
    }

    // libcurl passes one complete header line per call, without a terminating NUL. Returning
    // anything but the full length would abort the transfer.
    static size_t on_header(char* p, size_t size, size_t n, void* ud) {
        auto* t = static_cast<Transfer*>(ud);
        size_t len = size * n;
        std::string_view line(p, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            t->block.clear();
            t->data.clear();  // a followed redirect's body is not the caller's
            t->head_ready = false;
        } else if (line.empty()) {
            t->end_of_block();
        } else if ((line[0] == ' ' || line[0] == '\t') && !t->block.empty()) {
            // A line that starts with a space or tab continues the previous header's value and is
            // joined to it with a single space.
            t->block.back().second += " " + trim(line);
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // Only the first colon separates, so a value such as "localhost:8080" stays whole.
            t->block.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return len;
    }

    static size_t on_body(char* p, size_t size, size_t n, void* ud) {
        auto* t = static_cast<Transfer*>(ud);
        size_t len = size * n;
        if (!t->streaming) {
            t->data.append(p, len);
            return len;
        }
        if (!t->head_delivered) {
            if (!t->head_ready) t->take_head();
            t->deliver_head();
        }
        // A parked consumer means that the queue is empty, because want_chunk() waits only then,
        // so handing the bytes over directly keeps their order.
        if (t->on_chunk) {
            t->on_chunk.complete(nullptr, std::string(p, len));
            return len;
        }
        // Tested before the piece is added, so the queue can pass the mark by one piece: with
        // 1,048,575 bytes waiting, a piece of 16,384 is still taken and makes 1,064,959, and the
        // next one pauses the transfer.
        if (t->queued >= STREAM_HIGH_WATER) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again on resume
        }
        t->queue.emplace_back(p, len);
        t->queued += len;
        return len;
    }

    // Only one call may be outstanding, as on_chunk has room for a single handler. Queued data
    // comes before the end or the failure, so nothing received is lost.
    void want_chunk(Pending<std::exception_ptr, std::optional<std::string>> p) {
        if (!queue.empty()) {
            std::string out;
            out.reserve(queued);
            // Everything waiting is joined into one chunk, so chunk borders say nothing about how
            // the server sent the data.
            for (auto& piece : queue) out += piece;
            queue.clear();
            queued = 0;
            p.complete(nullptr, std::move(out));
            resume();
            return;
        }
        if (ended) {
            p.complete(failure, std::nullopt);
            return;
        }
        // Must be stored before resume(), which can run on_body() at once and should find the
        // waiting consumer there.
        on_chunk = std::move(p);
        resume();
    }

    void resume() {
        if (paused && state == State::Running) {
            // Cleared before the call because on_body(), run from inside it, may pause the
            // transfer again; clearing it afterwards would lose that and leave the stream stuck.
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);  // may deliver data right here
        }
    }

    std::shared_ptr<Core> core;
    const bool streaming;
    bool follow = true;
    State state = State::Created;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    curl_mime* mime = nullptr;
    // libcurl reads the request body from this string without copying it, so it must stay
    // unchanged until the transfer ends.
    std::string body;
    std::string safe_url;
    char errbuf[CURL_ERROR_SIZE]{};

    HeaderList block;
    ResponseHead head;
    bool head_ready = false;
    std::string data;

    bool head_delivered = false, ended = false, paused = false;
    std::exception_ptr failure;
    std::deque<std::string> queue;
    // Sum of the sizes in queue; the two must change together, or the pause mark in on_body() is
    // judged wrongly.
    std::size_t queued = 0;

    Pending<std::exception_ptr, Response> on_response;
    Pending<std::exception_ptr, StreamingResponse> on_head;
    Pending<std::exception_ptr, std::optional<std::string>> on_chunk;
};

// A refusal by libcurl is reported through fail(), so the waiting coroutine is resumed in that
// case too and the handle is not listed as active.
void Core::add(const std::shared_ptr<Transfer>& t) {
    auto rc = curl_multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) {
        t->fail(Error(Error::Kind::Other, fmt::format("{} ({})", curl_multi_strerror(rc), t->safe_url)));
        return;
    }
    active.emplace(t->easy, t);
}

void Core::drain() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        auto it = active.find(easy);
        if (it == active.end()) {
            curl_multi_remove_handle(multi, easy);
            continue;
        }
        // Holds the transfer across remove(), which drops the map's reference. The result code was
        // copied above because the message is no longer valid once the handle is removed.
        auto t = it->second;
        remove(easy);
        t->finished(code);
    }
}

namespace {

// curl_easy_setopt is variadic and converts nothing, so each value must have exactly the type the
// option expects; hence the 1L literals and the casts to long at the calls.
template <class T>
void set(CURL* easy, CURLoption opt, T value) {
    if (curl_easy_setopt(easy, opt, value) != CURLE_OK) {
        throw Error(Error::Kind::Other, fmt::format("libcurl refused option {}", static_cast<int>(opt)));
    }
}

void add_multipart(Transfer& t, const Multipart& form) {
    // Stored in the Transfer straight away, so its destructor frees the form even if a part below
    // throws.
    t.mime = curl_mime_init(t.easy);
    if (!t.mime) throw Error(Error::Kind::Other, "cannot build multipart form");
    for (const auto& part : form.parts) {
        curl_mimepart* mp = curl_mime_addpart(t.mime);
        if (!mp) throw Error(Error::Kind::Other, "cannot build multipart form");
        curl_mime_name(mp, part.name.c_str());
        if (const auto* bytes = std::get_if<std::string>(&part.content)) {
            // Copied by libcurl, with the size given so that NUL bytes survive. A file part is
            // different: its content is read while the request is being sent, so the file must
            // remain until then.
            curl_mime_data(mp, bytes->data(), bytes->size());
        } else {
            const auto& path = std::get<std::filesystem::path>(part.content);
            if (curl_mime_filedata(mp, path.c_str()) != CURLE_OK) {
                throw Error(Error::Kind::Other, fmt::format("cannot read multipart file {}", path.string()));
            }
        }
        // Set after the content because curl_mime_filedata puts the path's base name here, and an
        // explicit name has to replace it.
        if (part.filename) curl_mime_filename(mp, part.filename->c_str());
        if (part.content_type) curl_mime_type(mp, part.content_type->c_str());
    }
    set(t.easy, CURLOPT_MIMEPOST, t.mime);
}

}  // namespace

// Checks the request and sets up the easy handle before anything is posted to the driver. A throw
// on the way leaves the cleanup to the Transfer's destructor.
std::shared_ptr<Transfer> Transfer::create(const std::shared_ptr<Core>& core, Request&& req, bool streaming) {
    const auto& opts = core->options;
    auto t = std::make_shared<Transfer>(core, streaming);
    // Computed first, since the errors below quote this form and not the raw URL.
    t->safe_url = redact_url(req.url);
    if (!is_token(req.method)) throw Error(Error::Kind::Other, fmt::format("invalid method ({})", t->safe_url));
    for (const auto& [name, value] : req.headers) {
        // A CR or LF would let a value smuggle extra headers or a second request.
        if (!is_token(name) || !is_header_value(value)) {
            throw Error(Error::Kind::Other, fmt::format("invalid header name or value ({})", t->safe_url));
        }
    }
    t->easy = curl_easy_init();
    if (!t->easy) throw Error(Error::Kind::Other, "libcurl easy handle initialisation failed");
    t->follow = opts.follow_redirects;
    CURL* e = t->easy;

    set(e, CURLOPT_URL, req.url.c_str());
    set(e, CURLOPT_ERRORBUFFER, t->errbuf);
    set(e, CURLOPT_NOSIGNAL, 1L);
    set(e, CURLOPT_PROTOCOLS_STR, "http,https");
    set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 keeps pause and resume of streamed bodies dependable on this libcurl.
    set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(e, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
    set(e, CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
    set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (opts.connect_timeout.count() > 0) set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    // The request's own limit replaces the client's. It covers the whole transfer, a streamed body
    // included. libcurl reads 0 as no limit, so a limit of 0 is raised to 1 ms to keep it a limit.
    if (auto total = req.timeout ? req.timeout : opts.total_timeout) {
        set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, total->count())));
    }
    if (opts.idle_timeout) set(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_timeout->count()));
    if (opts.tcp_keepalive_idle || opts.tcp_keepalive_interval) {
        set(e, CURLOPT_TCP_KEEPALIVE, 1L);
        if (opts.tcp_keepalive_idle) set(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.tcp_keepalive_idle->count()));
        if (opts.tcp_keepalive_interval) {
            set(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.tcp_keepalive_interval->count()));
        }
    }
    if (req.accept_compressed) set(e, CURLOPT_ACCEPT_ENCODING, "");

    const auto& seams = Seams::get();
    if (seams.connect_to) set(e, CURLOPT_CONNECT_TO, seams.connect_to);
    if (!seams.ca_file.empty()) set(e, CURLOPT_CAINFO, seams.ca_file.c_str());
    // The list belongs to the Transfer because libcurl keeps only the pointer and does not copy
    // the entries.
    for (const auto& entry : req.resolve) t->resolve_list = curl_slist_append(t->resolve_list, entry.c_str());
    if (t->resolve_list) set(e, CURLOPT_RESOLVE, t->resolve_list);

    set(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(e, CURLOPT_HEADERDATA, t.get());
    set(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(e, CURLOPT_WRITEDATA, t.get());

    bool has_content_type = false, has_expect = false;
    for (const auto& [name, value] : req.headers) {
        has_content_type = has_content_type || iequals(name, "content-type");
        has_expect = has_expect || iequals(name, "expect");
        // curl's syntax for a header with an empty value is "Name;".
        auto line = value.empty() ? name + ";" : name + ": " + value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // curl would otherwise add "Expect: 100-continue" (a stall on servers that ignore it) and a
    // form Content-Type the caller never chose.
    if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");

    // The method picks the branch. A multipart form takes precedence over body, and HEAD sends
    // none. A GET with a body falls to the last branch, where the custom method keeps the name GET
    // although the data options would make it a POST.
    const bool is_get = req.method == "GET", is_head = req.method == "HEAD", is_post = req.method == "POST";
    if (req.multipart) {
        add_multipart(*t, *req.multipart);
        // A form makes libcurl send a POST; this changes only the method's name, so a PUT still
        // carries the same form.
        if (!is_post) set(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (is_head) {
        set(e, CURLOPT_NOBODY, 1L);
    } else if (is_get && req.body.empty()) {
        set(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
        if (!is_post) set(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        // Moved into the Transfer before its address is taken below. A DELETE with an empty body
        // sets no data at all and goes out with the method alone.
        t->body = std::move(req.body);
        // A body goes with its length; PUT and PATCH say "Content-Length: 0" even when empty.
        if (is_post || !t->body.empty() || req.method == "PUT" || req.method == "PATCH") {
            set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
            set(e, CURLOPT_POSTFIELDS, t->body.data());
        }
    }
    // Comes after the last append, because the first append turns a null list into a real one and
    // libcurl stores just the pointer it is given.
    if (t->header_list) set(e, CURLOPT_HTTPHEADER, t->header_list);
    return t;
}

namespace {

// Must run before the handler is moved into a Pending. The slot fires on the caller's side, so the
// cancel is posted to the driver, and the weak reference keeps a forgotten slot from holding a
// finished transfer.
template <class Handler>
void watch_cancellation(Handler& handler, const std::shared_ptr<Transfer>& t) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
        asio::post(driver(), [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
}

struct StartResponse {
    std::shared_ptr<Transfer> t;
    template <class Handler>
    void operator()(Handler handler) const {
        watch_cancellation(handler, t);
        // Set on the caller's thread, which is allowed only because the driver first sees the
        // transfer through the post below.
        t->on_response = Pending<std::exception_ptr, Response>(std::move(handler));
        asio::post(driver(), [t = t] { t->start(); });
    }
};

// Resumes the coroutine when the head arrives, not at the end of the body. The cancellation set up
// here lasts until then; later waits for chunks set up their own.
struct StartHead {
    std::shared_ptr<Transfer> t;
    template <class Handler>
    void operator()(Handler handler) const {
        watch_cancellation(handler, t);
        t->on_head = Pending<std::exception_ptr, StreamingResponse>(std::move(handler));
        asio::post(driver(), [t = t] { t->start(); });
    }
};

// The transfer is already running, so the handler travels inside the posted job and on_chunk is
// written by the driver alone. Cancelling this wait ends the whole transfer, not just the one
// chunk.
struct WantChunk {
    std::shared_ptr<Transfer> t;
    template <class Handler>
    void operator()(Handler handler) const {
        watch_cancellation(handler, t);
        Pending<std::exception_ptr, std::optional<std::string>> p(std::move(handler));
        asio::post(driver(), [t = t, p = std::move(p)]() mutable { t->want_chunk(std::move(p)); });
    }
};

// The leading exception_ptr in the signature makes use_awaitable throw it in the coroutine when it
// is set and return the second argument otherwise.
asio::awaitable<Response> await_response(std::shared_ptr<Transfer> t) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Response)>(
        StartResponse{std::move(t)}, asio::use_awaitable);
}

asio::awaitable<StreamingResponse> await_head(std::shared_ptr<Transfer> t) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, StreamingResponse)>(
        StartHead{std::move(t)}, asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> await_chunk(std::shared_ptr<Transfer> t) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<std::string>)>(
        WantChunk{std::move(t)}, asio::use_awaitable);
}

}  // namespace

}  // namespace detail

StreamingResponse::StreamingResponse(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
StreamingResponse::StreamingResponse(StreamingResponse&&) noexcept = default;

StreamingResponse& StreamingResponse::operator=(StreamingResponse&& other) noexcept {
    if (this != &other) {
        // Without this the transfer being replaced would lose its handle on the caller's side
        // without being abandoned, and could stay paused with a full queue.
        StreamingResponse old(std::move(*this));  // its destructor lets the previous transfer go
        ResponseHead::operator=(std::move(other));
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

StreamingResponse::~StreamingResponse() {
    if (transfer_) {
        // The transfer belongs to the driver thread, so it is ended there and the destructor does
        // not wait. A response that was moved from holds null and posts nothing.
        asio::post(driver(), [t = std::move(transfer_)] { t->abandon(); });
    }
}

asio::awaitable<std::optional<std::string>> StreamingResponse::next_chunk() {
    // A response without a transfer, such as one that was moved from, reads as a stream already at
    // its end.
    if (!transfer_) co_return std::nullopt;
    auto op = detail::await_chunk(transfer_);
    auto chunk = co_await std::move(op);
    co_return chunk;
}

// Collects what is left of the body, without the chunks already taken. A failure midway throws
// from next_chunk(), and the text gathered so far is lost with it.
asio::awaitable<std::string> StreamingResponse::read_all() {
    std::string out;
    while (auto chunk = co_await next_chunk()) out += *chunk;
    co_return out;
}

Client::Client(ClientOptions options) : core_(detail::make_core(std::move(options))) {}

const ClientOptions& Client::options() const { return core_->options; }

// g++ 12 mishandles lambdas and temporaries inside a co_await expression (double destruction),
// so the operations are started by plain functions and awaited through named locals.
asio::awaitable<Response> Client::send(Request request) const {
    // An invalid request throws from create() before anything is sent. As this is a coroutine, the
    // caller sees that error on awaiting it and not on calling send().
    auto op = detail::await_response(detail::Transfer::create(core_, std::move(request), false));
    auto response = co_await std::move(op);
    co_return response;
}

asio::awaitable<StreamingResponse> Client::send_streaming(Request request) const {
    // The result arrives with the head while the body may still be coming in. The caller has to
    // keep the response object while reading, since destroying it stops the transfer.
    auto op = detail::await_head(detail::Transfer::create(core_, std::move(request), true));
    auto response = co_await std::move(op);
    co_return response;
}

}  // namespace velmor::http::client

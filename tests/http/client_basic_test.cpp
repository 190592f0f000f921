// Requests and responses through the HTTP client against the fake upstream.
#include "http/client_test_support.hpp"

#include <fstream>

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

// Sends requests through the HTTP client and compares both sides: the response the caller gets and
// the request the fake upstream recorded. A test normally registers replies for a method and path,
// sends, then reads the recorded requests back. The cases go from headers, bodies and multipart
// uploads over redirects, time-outs and error kinds to connection reuse and concurrency. Failures
// are told apart by hc::Error::Kind, and several tests also check that the message does not give
// away parts of the URL.
TEST(HttpClient, GetAndPostCarryHeadersAndBodies) {
    FakeUpstream fake;
    Reply listing = Reply::text(200, "listed");
    // Set-Cookie appears twice because repeated headers must stay separate values in their order,
    // not be joined or overwritten.
    listing.headers = {{"X-Trace", "abc"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    fake.on("GET", "/items", listing);
    fake.on("POST", "/items", [](const RecordedRequest& r) { return Reply::json(201, "{\"echo\":" + r.body + "}"); });
    hc::Client client;

    auto request = get(fake.base_url() + "/items?page=2");
    // A header with an empty value still has to be sent; the recorded request must show it as ""
    // and not as missing.
    request.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}};
    auto listed = send(client, request);
    EXPECT_EQ(listed.status, 200u);
    EXPECT_EQ(listed.body, "listed");
    // Asked for in another case than it was sent, as header names do not depend on case.
    EXPECT_EQ(listed.header("x-trace"), "abc");
    EXPECT_EQ(listed.header_values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(listed.header("missing"), std::nullopt);
    EXPECT_EQ(listed.effective_url, fake.base_url() + "/items?page=2");

    auto post = request_of("POST", fake.base_url() + "/items", "[1,2]");
    post.headers = {{"Content-Type", "application/json"}};
    auto created = send(client, post);
    EXPECT_EQ(created.status, 201u);
    EXPECT_EQ(created.body, "{\"echo\":[1,2]}");

    auto seen = fake.wait_for_requests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/items?page=2");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
    EXPECT_EQ(seen[0].header("x-empty"), "");
    EXPECT_EQ(seen[0].header("user-agent"), std::nullopt);  // none of our own
    EXPECT_EQ(seen[0].header("accept-encoding"), std::nullopt);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "[1,2]");
    EXPECT_EQ(seen[1].header("content-type"), "application/json");
    // An Expect header would have the client wait for the server's go-ahead before sending the
    // body.
    EXPECT_EQ(seen[1].header("expect"), std::nullopt);
}

TEST(HttpClient, MethodsSendTheirBodiesAsGiven) {
    FakeUpstream fake;
    fake.on("*", "/r", Reply::text(200, "ok"));
    hc::Client client;
    struct Case { const char* method; const char* body; const char* content_length; };
    // An empty PATCH or POST states a length of 0, whereas a DELETE without a body sends no
    // Content-Length at all; nullptr stands for that.
    for (auto c : std::initializer_list<Case>{{"PUT", "x=1", "3"}, {"PATCH", "", "0"}, {"DELETE", "", nullptr}, {"POST", "", "0"}}) {
        // Clears what the previous case recorded, so exactly one request is expected each time.
        // The route is registered again after it.
        fake.reset();
        fake.on("*", "/r", Reply::text(200, "ok"));
        auto r = request_of(c.method, fake.base_url() + "/r", c.body);
        EXPECT_EQ(send(client, r).status, 200u) << c.method;
        auto seen = fake.wait_for_requests(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].body, c.body);
        EXPECT_EQ(seen[0].header("content-length"), c.content_length ? std::optional<std::string>(c.content_length) : std::nullopt) << c.method;
        EXPECT_EQ(seen[0].header("content-type"), std::nullopt) << c.method;  // no form type made up
    }
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
    hc::Client client;
    // Line breaks in a value, line breaks in a name, a space in a name, and an empty name.
    for (auto [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"X-A", "v\r\nX-Injected: 1"}, {"X-A\r\nX-B", "v"}, {"Bad Name", "v"}, {"", "v"}}) {
        auto r = get("http://127.0.0.1:9/");
        r.headers = {{name, value}};
        // Other, and not Connect, shows that the headers were refused before any attempt to reach
        // port 9.
        EXPECT_EQ(error_kind(client, r), hc::Error::Kind::Other) << name;
    }
}

TEST(HttpClient, MultipartUploadArrivesIntact) {
    FakeUpstream fake;
    fake.on("POST", "/upload", Reply::text(200, "stored"));
    // The pid keeps test processes that run side by side from sharing the file.
    auto file = std::filesystem::temp_directory_path() / fmt::format("velmor-upload-{}.bin", ::getpid());
    std::string file_bytes;
    // Multiplying by 7, an odd number, runs through all 256 byte values, zero and line breaks
    // included: i = 37 gives 259, stored as 3. At 70000 bytes the file also exceeds a 64 KiB
    // buffer.
    for (int i = 0; i < 70000; ++i) file_bytes += static_cast<char>(i * 7);
    std::ofstream(file, std::ios::binary) << file_bytes;
    // The length is given because the text begins with a zero byte, where a plain C string would
    // end. The CR LF and two dashes imitate the start of a boundary line, which must pass through
    // as data.
    std::string binary("\x00\x01\xff\r\n--x", 8);

    hc::Client client;
    auto r = request_of("POST", fake.base_url() + "/upload");
    r.multipart = hc::Multipart{{
        part_of("prompt", std::string("a cat")),
        part_of("mask", binary, "mask.png", "image/png"),
        part_of("image", file, std::nullopt, "application/octet-stream"),
    }};
    // The file is removed only after the send has finished, since the upload reads from it.
    EXPECT_EQ(send(client, r).body, "stored");
    std::filesystem::remove(file);

    auto seen = fake.wait_for_requests(1);
    ASSERT_EQ(seen.size(), 1u);
    auto type = seen[0].header("content-type").value_or("");
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    // The check above guarantees that the first '=' is the one before the boundary.
    auto boundary = type.substr(type.find('=') + 1);
    const auto& body = seen[0].body;
    // Builds one part as it should appear on the wire. The expected body is put together from
    // these and compared whole, so a stray or missing line break anywhere counts.
    auto part = [&](const std::string& disposition, const std::string& content_type, const std::string& bytes) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n" +
               (content_type.empty() ? "" : "Content-Type: " + content_type + "\r\n") + "\r\n" + bytes + "\r\n";
    };
    // The text part has no file name or type. The file part was given no name of its own, so the
    // last component of its path is expected.
    std::string expected = part("name=\"prompt\"", "", "a cat") +
                           part("name=\"mask\"; filename=\"mask.png\"", "image/png", binary) +
                           part("name=\"image\"; filename=\"" + file.filename().string() + "\"", "application/octet-stream", file_bytes) +
                           "--" + boundary + "--\r\n";
    // EXPECT_TRUE keeps some 70000 binary bytes out of the failure output; the two sizes are
    // printed instead.
    EXPECT_TRUE(body == expected) << "multipart body differs (" << body.size() << " vs " << expected.size() << " bytes)";
}

TEST(HttpClient, MultipartFileThatCannotBeReadFailsBeforeSending) {
    hc::Client client;
    auto r = request_of("POST", "http://127.0.0.1:9/upload");
    r.multipart = hc::Multipart{{part_of("f", std::filesystem::path("/nonexistent/velmor/x.bin"))}};
    std::string message;
    // Nothing should be connected to yet: an attempt on port 9 would be reported as Connect and
    // without the file's path.
    EXPECT_EQ(error_kind(client, r, &message), hc::Error::Kind::Other);
    EXPECT_NE(message.find("/nonexistent/velmor/x.bin"), std::string::npos) << message;
}

TEST(HttpClient, RedirectsFollowedOrReturned) {
    FakeUpstream fake;
    fake.on("POST", "/old", Reply::redirect(303, "/new"));
    fake.on("GET", "/new", Reply::text(200, "moved here"));
    // The two chains sit on either side of the limit: ten redirects still arrive at /new, eleven
    // are too many.
    fake.redirect_chain("/ten", 10, "/new");
    fake.redirect_chain("/eleven", 11, "/new");

    hc::Client following;
    hc::ClientOptions no_follow;
    no_follow.follow_redirects = false;
    hc::Client returning(no_follow);
    auto post = request_of("POST", fake.base_url() + "/old", "payload");

    auto followed = send(following, post);
    EXPECT_EQ(followed.status, 200u);
    EXPECT_EQ(followed.body, "moved here");
    EXPECT_EQ(followed.effective_url, fake.base_url() + "/new");
    // One send makes two requests here, the POST to /old and the one to /new.
    auto seen = fake.wait_for_requests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "GET");  // 303 turns the POST into a GET
    EXPECT_EQ(seen[1].body, "");

    auto returned = send(returning, post);
    EXPECT_EQ(returned.status, 303u);
    EXPECT_EQ(returned.header("location"), "/new");
    // Two requests from the followed redirect plus this single one make three; a followed redirect
    // would have made four.
    EXPECT_EQ(fake.requests().size(), 3u);  // the redirect was not followed

    EXPECT_EQ(send(following, get(fake.base_url() + "/ten/0")).body, "moved here");
    std::string message;
    // The query carries a marker word, so the next check can tell whether the error message
    // repeats it.
    EXPECT_EQ(error_kind(following, get(fake.base_url() + "/eleven/0?token=secret"), &message), hc::Error::Kind::TooManyRedirects);
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
}

TEST(HttpClient, TimeoutsConnectAndTotal) {
    // Accepts TCP but never answers the TLS handshake: only the connect time-out can end it.
    asio::io_context io;
    // No accept call is needed: the system completes the TCP connection for a listening socket.
    // Port 0 lets the system pick a free port, which is read back below.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto silent_port = silent.local_endpoint().port();
    hc::ClientOptions short_connect;
    short_connect.connect_timeout = 200ms;
    hc::Client connect_limited(short_connect);
    EXPECT_EQ(error_kind(connect_limited, get(fmt::format("https://127.0.0.1:{}/", silent_port))), hc::Error::Kind::Timeout);

    // Bytes keep arriving, but the whole exchange takes longer than the total time-out.
    FakeUpstream fake;
    Reply slow = Reply::text(200, std::string(100, 'x'));
    // One byte every 20 ms makes about two seconds for the 100 bytes, well beyond the 300 ms
    // allowed.
    slow.slow_bytes = 1;
    slow.slow_every = 20ms;
    fake.on("GET", "/slow", slow);
    // The copy keeps the 200 ms connect limit too, but a local connection is made at once, so the
    // total limit is the one that ends it.
    hc::ClientOptions short_total = short_connect;
    short_total.total_timeout = 300ms;
    hc::Client total_limited(short_total);
    EXPECT_EQ(error_kind(total_limited, get(fake.base_url() + "/slow")), hc::Error::Kind::Timeout);

    // A per-request time-out overrides the client's.
    hc::Client unlimited;
    auto r = get(fake.base_url() + "/slow");
    // This client has default options, so the 200 ms set on the request are what cuts the
    // two-second reply short.
    r.timeout = 200ms;
    EXPECT_EQ(error_kind(unlimited, r), hc::Error::Kind::Timeout);
}

TEST(HttpClient, TransportFailuresHaveTheirKinds) {
    FakeUpstream fake;
    Reply mid = Reply::text(200, std::string(200000, 'y'));
    // The body is large so that the connection breaks while it is still under way.
    mid.reset = Reply::Reset::MidBody;
    fake.on("GET", "/reset-mid", mid);
    Reply early;
    early.reset = Reply::Reset::BeforeHeaders;
    fake.on("GET", "/reset-early", early);
    hc::Client client;
    // Both resets come after the connection was made, so they count as Other and not as Connect.
    EXPECT_EQ(error_kind(client, get(fake.base_url() + "/reset-mid")), hc::Error::Kind::Other);
    EXPECT_EQ(error_kind(client, get(fake.base_url() + "/reset-early")), hc::Error::Kind::Other);

    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = closed.local_endpoint().port();
    // Closing the acceptor leaves a port number that was free a moment ago and has no listener, so
    // the connection is refused.
    closed.close();
    std::string message;
    // The URL has credentials, a query and a fragment. The message may keep the scheme, host, port
    // and path, which help in finding the cause, but none of the rest.
    EXPECT_EQ(error_kind(client, get(fmt::format("http://user:pw@127.0.0.1:{}/p?key=secret#f", port)), &message), hc::Error::Kind::Connect);
    EXPECT_NE(message.find(fmt::format("http://127.0.0.1:{}/p", port)), std::string::npos) << message;
    for (auto secret : {"secret", "pw", "#f"}) EXPECT_EQ(message.find(secret), std::string::npos) << message;

    EXPECT_EQ(error_kind(client, get("file:///etc/passwd")), hc::Error::Kind::Other);
}

TEST(HttpClient, RedactUrlDropsCredentialsQueryAndFragment) {
    struct Case { const char* in; const char* out; };
    // The second case has nothing to drop and must keep its port. Text that cannot be parsed is
    // replaced entirely, since there is no telling which part of it is private.
    for (auto c : std::initializer_list<Case>{
             {"https://u:p@api.example.com/v1/x?key=1#frag", "https://api.example.com/v1/x"},
             {"http://127.0.0.1:8080/a/b", "http://127.0.0.1:8080/a/b"},
             {"not a url", "<invalid url>"}}) {
        EXPECT_EQ(hc::redact_url(c.in), c.out) << c.in;
    }
}

TEST(HttpClient, SequentialRequestsReuseOneConnection) {
    FakeUpstream fake;
    fake.on("GET", "/a", Reply::text(200, "a"));
    Reply bye = Reply::text(200, "closing");
    bye.close = true;
    fake.on("GET", "/bye", bye);
    hc::ClientOptions pooled;
    pooled.max_idle_per_host = 5;
    hc::Client client(pooled);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(send(client, get(fake.base_url() + "/a")).body, "a");
    // Four requests over one accepted connection: each reply was finished before the next send, so
    // the idle connection could be used again.
    EXPECT_EQ(fake.connections_accepted(), 1u);
    auto seen = fake.wait_for_requests(4);
    for (const auto& r : seen) EXPECT_EQ(r.connection, 1u);

    // Copies share the pool; a server that closes keep-alive gets a fresh connection next time.
    hc::Client copy = client;
    // The reply to /bye travels over the pooled connection, which the server then closes, so the
    // next request opens the second. A copy with a pool of its own would have opened one for /bye
    // as well and brought the count to three.
    EXPECT_EQ(send(copy, get(fake.base_url() + "/bye")).body, "closing");
    EXPECT_EQ(send(copy, get(fake.base_url() + "/a")).body, "a");
    EXPECT_EQ(fake.connections_accepted(), 2u);
}

TEST(HttpClient, ManyConcurrentRequestsFromOneThread) {
    constexpr int N = 40;
    FakeUpstream fake;
    // Each reply waits until all N are being answered at once: a client that serialised or blocked
    // its caller's thread would never get there (the fake answers 504 after 5 s).
    fake.on("GET", "/together", [](const RecordedRequest& r) {
        Reply reply = Reply::text(200, r.target);
        reply.wait_for_concurrent = N;
        return reply;
    });
    hc::Client client;
    asio::io_context io;
    std::vector<std::future<hc::Response>> results;
    for (int i = 0; i < N; ++i) {
        // The coroutines only start when the context runs, so all are queued before the first one
        // sends. The number in the URL ties each reply to its request.
        results.push_back(asio::co_spawn(io, client.send(get(fmt::format("{}/together?i={}", fake.base_url(), i))), asio::use_future));
    }
    // Returns when all 40 exchanges are over, so the get() calls below find their results ready.
    // Calling get() before this would wait forever, as no other thread runs the context.
    io.run();  // one thread
    // No connection becomes idle while all the replies wait for each other, so every request needs
    // its own.
    EXPECT_EQ(fake.connections_accepted(), std::size_t(N));
    for (int i = 0; i < N; ++i) {
        // An exception from a failed send is thrown again here. The body check catches replies
        // that were handed to the wrong request.
        auto r = results[i].get();
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, fmt::format("/together?i={}", i));
    }
}

}  // namespace
}  // namespace velmor::testing

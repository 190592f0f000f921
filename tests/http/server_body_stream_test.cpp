// Streamed request bodies: routes wrapped in streamed_body read the body piece by piece, the
// streaming multipart reader agrees with the buffered one however the body is cut, and limits,
// failed reads and spooling to disk behave as they do for buffered bodies.
#include <gtest/gtest.h>

#include <fstream>

#include "http/http.hpp"
#include "http/internal.hpp"
#include "support/files.hpp"
#include "support/stream_client.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

namespace velmor::http {
namespace {

using testing::call;

// Sends the same multipart bodies through a buffered and a streamed route and expects the same
// text from both, refusals included. For the streamed side, a request is built whose body source
// hands out pieces of a chosen size. The other tests cover skipped parts and parts written to
// disk, the body limit over real connections, and a client that stops in mid-body. The handlers
// write what they read into the response text, so most checks are plain string comparisons.
const std::string kLimitText = "Failed to buffer the request body: length limit exceeded";

// Prints each part as name|filename|content type|body; with - for a value that is absent, so an
// absent filename differs from an empty one. The project part used below gives
// "project|-|-|demo;".
std::string describe_buffered(Request& req) {
    std::string out;
    for (const auto& p : req.multipart().parts)
        out += p.name + "|" + p.filename.value_or("-") + "|" + p.content_type.value_or("-") + "|" + p.body + ";";
    return out;
}

// Must print in exactly the format of describe_buffered, as the comparison works on the whole
// text. Each part is read to its end before the next one is asked for.
asio::awaitable<std::string> describe_streamed(Request& req) {
    std::string out;
    auto form = co_await req.multipart_stream();
    while (auto part = co_await form.next_part()) {
        std::string body = co_await part->read_all();
        out += part->name + "|" + part->filename.value_or("-") + "|" + part->content_type.value_or("-") + "|" + body + ";";
    }
    co_return out;
}

// The outcome as text, refusals included, so the two readers can be compared directly.
template <class F> Handler describing(F f) {
    // f is captured by value, so the handler still owns it after describing has returned.
    return [f](Request& req) -> asio::awaitable<Response> {
        std::string out;
        try {
            out = co_await f(req);
        } catch (const Rejection& r) {
            // The refused status goes into the text while the response itself stays 200, so
            // comparing bodies also compares statuses. Exceptions other than Rejection pass
            // through.
            out = "refused " + std::to_string(r.status) + " " + r.text;
        }
        co_return text(200, out);
    };
}

// A request whose body arrives in pieces of `piece` bytes, as a slow connection would hand it.
Request cut_request(const std::string& body, std::size_t piece) {
    Headers h;
    h.set("Content-Type", "multipart/form-data; boundary=XyZ");
    Request req("POST", "/up", h);
    // The lambda is not mutable and could not advance a counter captured by value. Through the
    // shared pointer it can, and copies of the lambda share one position.
    auto offset = std::make_shared<std::size_t>(0);
    detail::RequestAccess::set_body_sources(req, nullptr, [body, piece, offset](Request&) -> asio::awaitable<std::optional<std::string>> {
        // nullopt marks the end of the body, so an empty body gives it on the first call.
        if (*offset >= body.size()) co_return std::nullopt;
        // substr stops at the end of the body: ten bytes with piece 7 come as 7, then 3, then
        // nullopt. piece must not be 0, or the offset would never move and the body would never
        // end.
        std::string out = body.substr(*offset, piece);
        *offset += out.size();
        co_return out;
    });
    return req;
}

TEST(MultipartStream, AgreesWithTheBufferedReaderHoweverTheBodyIsCut) {
    App buffered(Router().post("/up", describing([](Request& req) -> asio::awaitable<std::string> {
        co_return describe_buffered(req);
    })));
    App streamed(Router().post("/up", streamed_body(describing(describe_streamed))));
    const std::string part_a = "--XyZ\r\nContent-Disposition: form-data; name=\"project\"\r\n\r\ndemo\r\n";
    // The file's content holds a byte above 0x7F and a blank line; the blank line must not be
    // taken for the end of the headers a second time.
    const std::string file_part = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.png\"\r\n"
                                  "Content-Type: image/png\r\n\r\n\x89PNG\r\n\r\nbytes\r\n";
    const std::string bodies[] = {
        part_a + file_part + "--XyZ--\r\n",
        "preamble text\r\n" + part_a + "--XyZ--",
        "--XyZ \t\r\nContent-Disposition: form-data; name=\"padded\"\r\n\r\nv\r\n--XyZ--\r\nepilogue bytes",
        // Near-misses of the delimiter inside a body are content.
        "--XyZ\r\nContent-Disposition: form-data; name=\"tricky\"\r\n\r\na\r\n--Xy\r\n-\r\n--X--XyZ\r\r\n\r\n--XyZ--\r\n",
        "--XyZ\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--XyZ--\r\n",
        "--XyZ--\r\n",
        std::string("--XyZ\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n") + std::string(300000, 'q') +
            "\r\n--XyZ--\r\n",
        // Malformed.
        "--XyZ\r\nbroken",
        part_a + "--XyZ\r\nContent-Disposition: form-data; name=\"cut\"\r\n\r\nno end",
        "no delimiter at all",
        "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--",
        "--XyZx\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XyZ--",
        "",
    };
    for (const auto& body : bodies) {
        Headers h;
        h.set("Content-Type", "multipart/form-data; boundary=XyZ");
        // The buffered answer is the expected value, malformed bodies included, so the test asks
        // for agreement and names no message for each case.
        const std::string expected = *call(buffered, "POST", "/up", h, body).text_body();
        // With one-byte pieces, a cut falls at each place inside the delimiters and headers, so
        // the reader must recognise them across pieces. The last size, 1 MiB, is larger than the
        // biggest body, which then arrives in one piece.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                                  std::size_t{1} << 20}) {
            // The source is used up by one reading, so each size needs a new request.
            Request req = cut_request(body, piece);
            EXPECT_EQ(*testing::call(streamed, req).text_body(), expected) << "piece " << piece << " of: " << body.substr(0, 80);
        }
    }
    // The same refusal as the buffered extractor, before the body is touched.
    Headers plain;
    plain.set("Content-Type", "multipart/form-data");
    EXPECT_EQ(*call(streamed, "POST", "/up", plain, bodies[0]).text_body(),
              "refused 400 Invalid `boundary` for `multipart/form-data` request");
}

TEST(MultipartStream, SkipsUnreadPartsAndSpoolsFilesToDisk) {
    testing::TempDir dir;
    // 3 MiB plus 17 is 3145745 bytes. The odd remainder makes the final write a short one for any
    // even block size.
    const std::string big(3 * 1024 * 1024 + 17, 'z');
    App app(Router().post("/up", streamed_body([&](Request& req) -> asio::awaitable<Response> {
        auto form = co_await req.multipart_stream();
        std::string out;
        while (auto part = co_await form.next_part()) {
            // The next call to next_part has to pass over the 3 MiB left unread here before it
            // finds the following part.
            if (part->name == "skip") continue;  // left unread
            auto path = dir.path() / part->name;
            std::string outcome;
            bool broken = false;
            try {
                outcome = std::to_string(co_await spool_part_to_file(*part, path));
            } catch (const Rejection& r) {
                outcome = r.text;
                // A Rejection means that the form itself cannot be read further, so the loop ends.
                // A system_error concerns just the one file, and the loop goes on to the next
                // part.
                broken = true;
            } catch (const std::system_error&) {
                outcome = "disk";
            }
            out += part->name + "=" + outcome + (std::filesystem::exists(path) ? "" : " (no file)") + ";";
            if (broken) break;
        }
        co_return text(200, out);
    })));
    Headers h;
    h.set("Content-Type", "multipart/form-data; boundary=XyZ");
    auto part = [](const std::string& name, const std::string& body) {
        return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + body + "\r\n";
    };
    // The file exists before the upload, so spooling the part of that name must fail and leave the
    // old content in place.
    testing::write_file(dir.path() / "taken", "old");
    auto r = call(app, "POST", "/up", h,
                  part("skip", big) + part("a", big) + part("zero", "") + part("taken", "new") + "--XyZ--\r\n");
    // "skip" is missing because the handler passed over it. The empty part still creates its file,
    // or "(no file)" would follow zero=0.
    EXPECT_EQ(*r.text_body(), "a=3145745;zero=0;taken=disk;");
    EXPECT_TRUE(testing::read_file(dir.path() / "a") == big);
    EXPECT_EQ(testing::read_file(dir.path() / "taken"), "old");
    // A body that breaks off inside a part leaves no file behind.
    auto cut = call(app, "POST", "/up", h, part("c", big).substr(0, 2 * 1024 * 1024));
    EXPECT_EQ(*cut.text_body(), "c=Error parsing `multipart/form-data` request (no file);");
}

// Counts the bytes and remembers the largest piece. "in pieces" means that no piece was over 1
// MiB, so a two-byte body that comes in one go also answers "2 in pieces"; a larger piece gives
// "whole".
Handler counting() {
    return streamed_body([](Request& req) -> asio::awaitable<Response> {
        std::uint64_t bytes = 0;
        std::size_t largest = 0;
        while (auto piece = co_await req.read_body_chunk()) {
            bytes += piece->size();
            largest = std::max(largest, piece->size());
        }
        co_return text(200, std::to_string(bytes) + (largest <= 1024 * 1024 ? " in pieces" : " whole"));
    });
}

TEST(StreamedBody, ReadsInPiecesUnderTheBodyLimit) {
    {
        // Default limit: the declared length is refused unread, a chunked body once it passes.
        testing::TestServer server(App(Router().post("/s", counting())));
        // 2 MiB is exactly the default limit and is still accepted; the request after it is one
        // byte longer and gets 413.
        EXPECT_EQ(testing::post(server.base_url() + "/s", std::string(2 * 1024 * 1024, 'x'), "text/plain").body,
                  "2097152 in pieces");
        auto over = testing::post(server.base_url() + "/s", std::string(2 * 1024 * 1024 + 1, 'x'), "text/plain");
        EXPECT_EQ(over.status, 413u);
        EXPECT_EQ(over.body, kLimitText);
        std::string chunked = "POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Chunk sizes are in hex: 100000 is 1048576 bytes, so three chunks make 3 MiB. No length
        // is declared, so the excess shows only while the body is read.
        for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + std::string(0x100000, 'y') + "\r\n";
        chunked += "0\r\n\r\n";
        auto raw = testing::raw_exchange(server.port(), chunked);
        // rfind with position 0 can match only at the start, which makes this a starts-with check.
        EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw.substr(0, 200);
        EXPECT_NE(raw.find(kLimitText), std::string::npos);
    }
    {
        // nullopt lifts the limit, so a body almost ten times the default gets through, still in
        // pieces.
        testing::TestServer server(App(Router().post("/s", counting())).layer(body_limit_layer(std::nullopt)));
        EXPECT_EQ(testing::post(server.base_url() + "/s", std::string(20 * 1000 * 1000, 'z'), "text/plain").body,
                  "20000000 in pieces");
        // A streamed body read to its end leaves the connection usable for the next request.
        auto both = testing::raw_exchange(server.port(),
                                          "POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                                          "POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"
                                          "Connection: close\r\n\r\nfg");
        // The blank line in the search text ties the number to the start of a response body, so 15
        // would not match. The 5 is the sum of the chunks of 3 and 2 bytes.
        EXPECT_NE(both.find("\r\n\r\n5 in pieces"), std::string::npos) << both;
        // The second request asks for the interim answer but sends its two bytes without waiting,
        // so both must be handled.
        EXPECT_NE(both.find("100 Continue"), std::string::npos) << both;
        EXPECT_NE(both.find("\r\n\r\n2 in pieces"), std::string::npos) << both;
    }
}

TEST(StreamedBody, FailedReadIsRefusedLikeABufferedOne) {
    testing::TestServer server(App(Router().post("/s", counting()).post("/b", [](Request& req) -> asio::awaitable<Response> {
        co_return text(200, std::to_string(req.body().size()));
    })));
    std::vector<testing::StreamAnswer> answers;
    for (const char* path : {"/s", "/b"}) {
        // The client gives up after ten of the hundred bytes it announced.
        answers.push_back(testing::stream_exchange(
            server.port(), {{std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten..", {}}},
            std::chrono::seconds(5), true));
        EXPECT_EQ(answers.back().status, 400u) << path << ": " << answers.back().head;
        // Only the prefix is fixed here, as the rest of the text describes the read error. The
        // comparison after the loop then demands the same full text from both routes.
        EXPECT_EQ(answers.back().body.rfind("Failed to buffer the request body: ", 0), 0u) << answers.back().body;
    }
    EXPECT_EQ(answers[0].body, answers[1].body);
}

TEST(StreamedBody, BufferedRoutesAreUnchangedBeside) {
    // A streamed handler hands the in-memory body out in pieces; a buffered route still sees it whole.
    App app(Router().post("/s", counting()).post("/b", [](Request& req) -> asio::awaitable<Response> {
        co_return text(200, std::to_string(req.body().size()));
    }));
    // 1500000 bytes are more than 1 MiB, so a body handed over in one go would answer "whole" and
    // fail the check.
    EXPECT_EQ(*call(app, "POST", "/s", {}, std::string(1500000, 'a')).text_body(), "1500000 in pieces");
    EXPECT_EQ(*call(app, "POST", "/b", {}, std::string(1500000, 'a')).text_body(), "1500000");
}

}  // namespace
}  // namespace velmor::http

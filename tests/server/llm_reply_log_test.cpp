// The opt-in LLM debug log: one reply-text entry per decoded reply of a labelled prompt chain,
// written to an owner-only file that never carries keys.
#include <sys/stat.h>

#include "server/routes/llm/client.hpp"
#include "server/utils/storage.hpp"
#include "support/backend.hpp"
#include "llm_test_support.hpp"

namespace velmor::testing::llm {
namespace {

using namespace server::routes::llm;
namespace bj = boost::json;

// A data directory with the debug log switched on, and the entries written to it.
class DebugLog {
public:
    // The member directory exists before this body runs, so its path can go into the environment
    // at once. Both variables belong to the whole process, not to this object, so a test creates
    // the log before it sends any request and keeps it alive until the entries have been read.
    DebugLog() {
        setenv("VELMOR_STUDIO_DATA_DIR", dir_.path().c_str(), 1);
        setenv("VELMOR_ENABLE_LLM_DEBUG_LOG", "1", 1);
    }
    ~DebugLog() { unsetenv("VELMOR_ENABLE_LLM_DEBUG_LOG"); }
    std::filesystem::path file() const { return dir_.path() / "logs" / "velmor-llm-debug.log"; }
    // A log that was never created reads as an empty list, so a test can assert that nothing was
    // written without handling a file error first.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        if (!std::filesystem::exists(file())) return out;
        std::string text = server::utils::storage::read_text_file(file());
        // Each pass takes the text up to the next line break and resumes one past it. For
        // "ab\ncd\n" the starts are 0 and 3, and the next start, 6, equals the size, so the
        // closing break adds no empty entry. A last line without a break is kept too, since substr
        // clamps the oversized length. An entry that held a raw line break would count as two, so
        // the size checks also pin one line per entry.
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

private:
    TempDir dir_;
};

bj::object chat_payload() {
    return bj::object{{"model", "m"}, {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi"}}}}};
}

// The three empty options leave base, style and mode unset, so the endpoint given to each send
// decides the route. The chain id is what the log label is derived from.
LlmClient labelled(std::string key, std::string chain) {
    return LlmClient::new_with_endpoint_mode(std::move(key), "m", std::nullopt, std::nullopt, std::nullopt)
        .with_debug_chain_id(std::move(chain));
}

// The log sits between decoding and the check for text: a reply that parses is logged even when
// its text is empty and the caller gets an error, while a reply that is not JSON leaves no entry.
TEST(LlmReplyTextLog, OneEntryPerDecodedReplyOfALabelledChain) {
    DebugLog log;
    FakeUpstream fake;
    // Queued replies are handed out in order, so these three match the three sends below one by
    // one.
    fake.enqueue(Reply::json(200, R"({"id":"r","choices":[{"message":{"content":"hello"}}]})"));
    fake.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":""}}]})"));
    fake.enqueue(Reply::text(200, "<html>", "text/html"));
    // The id ends in seedance25, yet the entries carry the same label as the plain seedance chain.
    auto client = labelled("sk-test", "toolbar.prompt.seedance25");
    std::string endpoint = fake.base_url() + "/v1/chat/completions";
    EXPECT_EQ(run(client.send_request_with_usage(endpoint, "Bearer sk-test", chat_payload())).text, "hello");
    EXPECT_EQ(error_of(client.send_request_with_usage(endpoint, "Bearer sk-test", chat_payload())).code, "llm_response_empty");
    EXPECT_EQ(error_of(client.send_request_with_usage(endpoint, "Bearer sk-test", chat_payload())).code, "llm_response_parse_failed");

    auto entries = log.entries();
    // Three sends but two entries, because the HTML reply failed to parse.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].starts_with("["));
    // The comparison starts at the closing bracket of the first field, whose content is not fixed
    // here. The length 5 is that of "hello". The reply was sent with id before choices, but both
    // the key list and the response text show choices first, so the entry is a sorted rewrite and
    // not the raw body.
    EXPECT_TRUE(entries[0].ends_with("][toolbar_seedance_optimizer] endpoint=" + endpoint +
                                     R"( extracted_len=5 top_level_keys=[choices,id] response={"choices":[{"message":{"content":"hello"}}],"id":"r"})"))
        << entries[0];
    EXPECT_TRUE(entries[1].ends_with("][toolbar_seedance_optimizer] endpoint=" + endpoint +
                                     R"( extracted_len=0 top_level_keys=[choices] response={"choices":[{"message":{"content":""}}]})"))
        << entries[1];
    struct stat st {};
    ASSERT_EQ(stat(log.file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both seedance variants share one label, an unlisted toolbar chain gets none, and a capital T is
// enough to miss, so the match is case-sensitive. A chain without a label still gets its reply; it
// just writes no entry.
TEST(LlmReplyTextLog, LabelsOnlyTheToolbarChains) {
    struct Case {
        const char* chain;
        const char* label;  // nullptr: no entry
    };
    for (const auto& c : std::initializer_list<Case>{
             {"toolbar.prompt.default", "toolbar_default_optimizer"},
             {"toolbar.prompt.seedance", "toolbar_seedance_optimizer"},
             {"toolbar.prompt.seedance_reference_repair", "toolbar_seedance_optimizer"},
             {"toolbar.prompt.other", nullptr},
             {"Toolbar.prompt.default", nullptr},
         }) {
        // A new directory for each case keeps the entries of earlier cases out of the count.
        DebugLog log;
        FakeUpstream fake;
        fake.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":"x"}}]})"));
        run(labelled("k", c.chain).send_request_with_usage(fake.base_url() + "/v1/chat/completions", "Bearer k", chat_payload()));
        auto entries = log.entries();
        if (!c.label) {
            EXPECT_TRUE(entries.empty()) << c.chain;
            continue;
        }
        ASSERT_EQ(entries.size(), 1u) << c.chain;
        // Matching the brackets on both sides pins the whole label, so a longer or shorter name
        // would not pass.
        EXPECT_NE(entries[0].find(std::string("][") + c.label + "] endpoint="), std::string::npos) << entries[0];
    }
    // Switched off, nothing is written at all.
    TempDir dir;
    // The last pass of the loop left this variable on its own directory, so it has to be set
    // again. The chain used below is one that does get a label, which leaves the missing switch as
    // the sole reason for silence.
    setenv("VELMOR_STUDIO_DATA_DIR", dir.path().c_str(), 1);
    unsetenv("VELMOR_ENABLE_LLM_DEBUG_LOG");
    FakeUpstream fake;
    fake.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":"x"}}]})"));
    run(labelled("k", "toolbar.prompt.default").send_request_with_usage(fake.base_url() + "/v1/chat/completions", "Bearer k", chat_payload()));
    // Testing the directory and not the file shows that a disabled log does not even create its
    // folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
}

// The key travels through four places here: the client, the Authorization value, the query of the
// endpoint and the reply body. It must be absent from the debug entries and from the ordinary log
// lines alike.
TEST(LlmReplyTextLog, EntriesAreCutAndNeverCarryKeys) {
    DebugLog log;
    FakeUpstream fake;
    // The upstream echoes the caller's key (of no well-known shape) and a bearer token.
    std::string key = "velmor-plain-secret-4711";
    // The padding comes after the echoed key and token, so a cut inside the padding cannot be what
    // removes them.
    std::string reply = R"({"choices":[{"message":{"content":"ok"}}],"echo":"key )" + key +
                        R"( and Bearer abcdefghijklmnop","pad":")" + std::string(2000, 'p') + R"("})";
    fake.enqueue(Reply::json(200, reply));
    // This short reply has no text, so it covers the error path, which writes an ordinary log line
    // as well as an entry.
    fake.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":""}}],"echo":")" + key + R"("})"));
    auto client = labelled(key, "toolbar.prompt.default");
    LogCapture logs;
    std::string endpoint = fake.base_url() + "/v1/chat/completions?key=" + key;
    run(client.send_request_with_usage(endpoint, "Bearer " + key, chat_payload()));
    error_of(client.send_request_with_usage(endpoint, "Bearer " + key, chat_payload()));
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.find(key), std::string::npos) << e;
        EXPECT_EQ(e.find("abcdefghijklmnop"), std::string::npos) << e;
    }
    EXPECT_TRUE(entries[0].ends_with("...[truncated]")) << entries[0].size();
    // Of the 2000 padding characters fewer than 1300 in a row may remain, which bounds the entry
    // without fixing its exact length.
    EXPECT_EQ(entries[0].find(std::string(1300, 'p')), std::string::npos);
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
    // The first reply has text, so the single warning belongs to the second one.
    EXPECT_EQ(logs.count("send_request: empty extracted response"), 1u);
}

// The any-llm route keeps its reply in a plain output member and logs in a shorter form: the
// endpoint and the text length, 4 for "four", without key list or response text.
TEST(LlmReplyTextLog, FalRepliesLogTheirLength) {
    DebugLog log;
    setenv("VELMOR_TEST_TIME_SCALE", "0.001", 1);
    FakeUpstream fake;
    fake.on("POST", "/fal-ai/any-llm", Reply::json(200, R"({"output":"four"})"));
    auto client = labelled("k", "toolbar.prompt.seedance");
    std::string endpoint = fake.base_url() + "/fal-ai/any-llm";
    EXPECT_EQ(run(client.send_request_with_usage(endpoint, "", chat_payload())).text, "four");
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].ends_with("][toolbar_seedance_optimizer] endpoint=" + endpoint + " fal_extracted_len=4")) << entries[0];
}

}  // namespace
}  // namespace velmor::testing::llm

// The process-wide shared clients.
#include "http/client_test_support.hpp"
#include "server/utils/http.hpp"

#include <thread>

namespace velmor::testing {
namespace {

namespace shared = velmor::server::utils::http;

// Checks the clients that the whole process shares: that repeated and concurrent calls give the
// same object, how the following and the no-redirect kinds treat a 302, where a redirect chain
// becomes an error, and that connections are reused. The tests get each client through its
// accessor function and run requests against fakes of their own, so only the clients and their
// pools carry over from one test to the next.
TEST(SharedHttpClients, EachIsBuiltOnceEvenUnderConcurrentFirstUse) {
    std::vector<const shared::Client*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own element, and the vector is not resized while they run, so the
    // captured references stay valid without a lock.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &shared::HTTP_DEFAULT_NO_REDIRECT(); });
    for (auto& t : threads) t.join();
    for (auto* c : seen) EXPECT_EQ(c, seen[0]);
    EXPECT_EQ(&shared::HTTP_SHORT(), &shared::HTTP_SHORT());
    EXPECT_NE(&shared::HTTP_SHORT(), &shared::HTTP_LONG());
}

TEST(SharedHttpClients, RedirectToAnotherAddressFollowedOrReturned) {
    FakeUpstream origin, target;
    origin.on("GET", "/file", Reply::redirect(302, target.base_url() + "/stored"));
    target.on("GET", "/stored", Reply::text(200, "bytes"));

    auto followed = send(shared::HTTP_LONG(), get(origin.base_url() + "/file"));
    EXPECT_EQ(followed.status, 200u);
    EXPECT_EQ(followed.body, "bytes");

    for (const auto* client : {&shared::HTTP_LONG_NO_REDIRECT(), &shared::HTTP_DEFAULT_NO_REDIRECT()}) {
        auto returned = send(*client, get(origin.base_url() + "/file"));
        EXPECT_EQ(returned.status, 302u);
        EXPECT_EQ(returned.header("location"), target.base_url() + "/stored");
    }
    // The single hit comes from HTTP_LONG above; a no-redirect client that followed the 302 would
    // raise the count.
    EXPECT_EQ(target.requests().size(), 1u);
}

TEST(SharedHttpClients, EleventhRedirectFailsOnEveryFollowingClient) {
    FakeUpstream fake;
    fake.redirect_chain("/ten", 10, "/done");
    fake.redirect_chain("/eleven", 11, "/done");
    fake.on("GET", "/done", Reply::text(200, "done"));
    // The client is held by reference so that the loop uses the shared object itself and not a
    // copy.
    struct Case { const char* name; const shared::Client& client; };
    for (auto c : std::initializer_list<Case>{{"HTTP_SHORT", shared::HTTP_SHORT()},
                                              {"HTTP_DEFAULT", shared::HTTP_DEFAULT()},
                                              {"HTTP_LONG", shared::HTTP_LONG()},
                                              {"HTTP_LLM", shared::HTTP_LLM()},
                                              {"HTTP_PER_REQUEST_TIMEOUT", shared::HTTP_PER_REQUEST_TIMEOUT()}}) {
        EXPECT_EQ(send(c.client, get(fake.base_url() + "/ten/0")).body, "done") << c.name;
        EXPECT_EQ(error_kind(c.client, get(fake.base_url() + "/eleven/0")), hc::Error::Kind::TooManyRedirects) << c.name;
    }
}

TEST(SharedHttpClients, ConcurrentUsersShareThePool) {
    FakeUpstream fake;
    fake.on("GET", "/ping", Reply::text(200, "pong"));
    asio::io_context io;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<hc::Response>> pair;
        // Spawning only queues the coroutine, since nothing runs before io.run(). Both requests of
        // a round are therefore under way together.
        for (int i = 0; i < 2; ++i) pair.push_back(asio::co_spawn(io, shared::HTTP_DEFAULT().send(get(fake.base_url() + "/ping")), asio::use_future));
        // A finished run() leaves the io_context stopped; without the restart, the next round's
        // run() would return at once and the futures would never become ready.
        io.restart();
        io.run();
        for (auto& f : pair) EXPECT_EQ(f.get().body, "pong");
    }
    // Six requests are made in all, so a client without reuse would open six connections.
    EXPECT_LE(fake.connections_accepted(), 2u);  // later rounds reuse the two pooled connections
}

}  // namespace
}  // namespace velmor::testing

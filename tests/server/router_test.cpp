/*
 * Starts the assembled server once per runtime target and checks what holds for all routes
 * together: the fixed endpoints, the login requirement, the CORS headers, and the refusal of
 * foreign hosts and origins. Most tests send real requests to a TestBackend; the last two call the
 * assembly and the error translator directly. The reclaim test works on a process-wide flag and an
 * environment variable, so it has to set both to a known state first.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "json/json.hpp"
#include "server/billing_store_reclaim.hpp"
#include "server/mod.hpp"
#include "server/utils/error.hpp"
#include "support/backend.hpp"

using namespace velmor;
using velmor::testing::TestBackend;
using server::ServerRuntimeTarget;

namespace {
// Changes the target alone and leaves the other backend options at their defaults.
velmor::testing::BackendOptions on(ServerRuntimeTarget target) {
    velmor::testing::BackendOptions o;
    o.target = target;
    return o;
}
}  // namespace

TEST(RouterAssembly, FixedEndpointsAnswerOnEveryTarget) {
    struct Case {
        ServerRuntimeTarget target;
        const char* health;
        const char* ready_prefix;
    };
    for (auto [target, health, ready_prefix] : std::initializer_list<Case>{
             {ServerRuntimeTarget::DesktopTauriAuth, R"({"status":"ok","target":"desktop-tauri-auth","version":"1.0.40"})",
              R"({"status":"ready","target":"desktop-tauri-auth","auth_required":false,"desktop_routes":true,)"},
             {ServerRuntimeTarget::DesktopLegacy, R"({"status":"ok","target":"desktop-legacy","version":"1.0.40"})",
              R"({"status":"ready","target":"desktop-legacy","auth_required":false,)"},
             {ServerRuntimeTarget::ServerApi, R"({"status":"ok","target":"server-api","version":"1.0.40"})",
              R"({"status":"ready","target":"server-api","auth_required":true,"desktop_routes":false,)"},
         }) {
        TestBackend backend(on(target));
        auto root = backend.get("/");
        EXPECT_EQ(root.status, 200u);
        EXPECT_EQ(root.headers.get("content-type").value_or(""), "application/json");
        // The message is left open, so its wording can change without breaking the test.
        EXPECT_EQ(root.body.rfind(R"({"status":"ok","message":)", 0), 0u) << root.body;
        auto h = backend.get("/healthz");
        EXPECT_EQ(h.status, 200u);
        // The whole body is compared, version included, so a version bump must also be made in the
        // table above.
        EXPECT_EQ(h.body, health);
        auto r = backend.get("/readyz");
        EXPECT_EQ(r.status, 200u);
        // The tables stop at a comma on purpose: the fields after it are not pinned here.
        EXPECT_EQ(r.body.rfind(ready_prefix, 0), 0u) << r.body;
        auto missing = backend.get("/velmor/no-such-route");
        // An unknown path gives a bare 404 with no JSON error body, on every target in the table.
        EXPECT_EQ(missing.status, 404u);
        EXPECT_EQ(missing.body, "");
    }
}

TEST(RouterAssembly, ServerApiProtectedRoutesNeedASessionButFixedOnesDoNot) {
    TestBackend backend(on(ServerRuntimeTarget::ServerApi));
    // No session is sent, so the answer must be the login error and not a result of handling the
    // URL.
    auto refused = backend.post_json("/velmor/online/relay_media_url", R"({"url":"https://example.com/a.png"})");
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, R"({"success":false,"error":"Login required.","code":"auth_required"})");
    EXPECT_EQ(backend.get("/healthz").status, 200u);
    // Desktop-only groups are absent on the server.
    EXPECT_EQ(backend.get("/velmor/config").status, 404u);
}

TEST(RouterAssembly, CorsAdmitsOnlyLocalOriginsAndCredentialsOnlyOnServerApi) {
    for (auto target : {ServerRuntimeTarget::DesktopTauriAuth, ServerRuntimeTarget::ServerApi}) {
        TestBackend backend(on(target));
        // A browser sends such an OPTIONS request before the real one. It must succeed on both
        // targets, even though a GET of /velmor/config on ServerApi gives 404, so the answer does
        // not depend on the route being there.
        http::Headers preflight;
        preflight.set("Origin", "http://localhost:5173");
        preflight.set("Access-Control-Request-Method", "POST");
        preflight.set("Access-Control-Request-Headers", "x-velmor-client-runtime");
        preflight.set("Access-Control-Request-Private-Network", "true");
        auto p = velmor::testing::request("OPTIONS", backend.url("/velmor/config"), "", preflight);
        EXPECT_EQ(p.status, 200u);
        EXPECT_EQ(p.headers.get("access-control-allow-origin").value_or(""), "http://localhost:5173");
        EXPECT_EQ(p.headers.get("access-control-allow-methods").value_or(""), "GET,POST,PUT,DELETE,OPTIONS");
        // The header list is checked for its fixed start and for the client header that was asked
        // for; the rest may vary.
        auto allowed = std::string(p.headers.get("access-control-allow-headers").value_or(""));
        EXPECT_NE(allowed.find("x-velmor-client-runtime"), std::string::npos) << allowed;
        EXPECT_EQ(allowed.rfind("content-type,authorization,accept,", 0), 0u) << allowed;
        EXPECT_EQ(p.headers.get("access-control-allow-private-network").value_or(""), "true");
        bool server_api = target == ServerRuntimeTarget::ServerApi;
        // The credentials header must be absent on the desktop target, not merely set to another
        // value.
        EXPECT_EQ(p.headers.has("access-control-allow-credentials"), server_api);

        http::Headers site;
        site.set("Origin", "https://example.com");
        // A foreign origin still gets its answer with 200; without the allow header, the browser
        // keeps the page's script from reading it.
        auto s = backend.get("/healthz", site);
        EXPECT_EQ(s.status, 200u);
        EXPECT_FALSE(s.headers.has("access-control-allow-origin"));

        http::Headers odd;
        // A control character after an otherwise local origin must stop it from being admitted.
        odd.set("Origin", "http://localhost\x01");
        EXPECT_FALSE(backend.get("/healthz", odd).headers.has("access-control-allow-origin"));
    }
}

TEST(RouterAssembly, DesktopRefusesForeignHostsAndForeignWrites) {
    TestBackend backend;
    // The Host header alone decides here: a name that is not local gets 403 even for a harmless
    // GET. This guards against DNS rebinding, where a foreign name is made to point at this
    // machine.
    http::Headers rebinding;
    rebinding.set("Host", "attacker.example:8023");
    EXPECT_EQ(backend.get("/healthz", rebinding).status, 403u);

    http::Headers foreign;
    foreign.set("Origin", "https://attacker.example");
    // With a foreign origin the write is refused but the read goes through, while the app's own
    // tauri origin below may write.
    EXPECT_EQ(backend.post_json("/velmor/config", "{}", foreign).status, 403u);
    EXPECT_EQ(backend.get("/velmor/config", foreign).status, 200u);

    http::Headers own;
    own.set("Origin", "tauri://localhost");
    EXPECT_EQ(backend.post_json("/velmor/config", "{}", own).status, 200u);
}

TEST(RouterAssembly, ReclaimTaskStartsOnceAndNotWithIntervalZero) {
    // This context is never run, so a started task is queued without doing its work; the test
    // watches the flag only.
    boost::asio::io_context io;
    server::AppState state(server::Config{}, "/tmp");
    server::billing_store::RECLAIM_TASK_STARTED.store(false);  // other tests may have started it
    setenv("VELMOR_BILLING_RECLAIM_INTERVAL_SECS", "0", 1);
    server::create_server_for_target(state, ServerRuntimeTarget::ServerApi, io.get_executor());
    EXPECT_FALSE(server::billing_store::RECLAIM_TASK_STARTED.load());
    // With the variable gone, the interval falls back to the default of 300 passed below, which is
    // not zero, so the second assembly starts the task.
    unsetenv("VELMOR_BILLING_RECLAIM_INTERVAL_SECS");
    EXPECT_EQ(server::billing_store::read_u64_env("VELMOR_BILLING_RECLAIM_INTERVAL_SECS", 300), 300u);
    server::create_server_for_target(state, ServerRuntimeTarget::ServerApi, io.get_executor());
    EXPECT_TRUE(server::billing_store::RECLAIM_TASK_STARTED.load());
}

TEST(RouterAssembly, ErrorsBecomeTheJsonErrorBody) {
    // Puts status and body into one string; an exception the translator does not handle comes out
    // as "declined".
    auto body_of = [](std::exception_ptr e) {
        auto r = server::translate_app_error(e);
        return r ? std::to_string(r->status) + " " + std::get<std::string>(r->body) : std::string("declined");
    };
    EXPECT_EQ(body_of(std::make_exception_ptr(server::AppError::with_hint("m", "h", 409))),
              R"(409 {"code":null,"details":null,"error":"m","hint":"h","user_message":null})");
    EXPECT_EQ(body_of(std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::permission_denied)))),
              R"(500 {"code":null,"details":null,"error":"Permission denied","hint":null,"user_message":null})");
    std::exception_ptr json_error;
    // A real parser failure is caught, so the test covers the exception type that json::parse
    // throws in practice.
    try {
        json::parse("{");
    } catch (...) {
        json_error = std::current_exception();
    }
    auto js = body_of(json_error);
    EXPECT_EQ(js.rfind(R"(400 {"code":null,"details":null,"error":"JSON 解析错误: EOF while parsing an object at line 1 column 1")", 0), 0u) << js;
    // An unexpected kind of exception must be passed on and not turned into a JSON answer.
    EXPECT_EQ(body_of(std::make_exception_ptr(std::logic_error("bug"))), "declined");
}

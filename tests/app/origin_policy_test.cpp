/*
 * Checks which web origins count as the application's own, which are admitted only with the LAN
 * flag on, and how an origin is parsed and screened as header text. One table drives both judging
 * functions, so a new origin needs one row with both expected answers. The other two tests look at
 * the parsed scheme and host and at single disallowed bytes.
 */
#include "app/origin_policy.hpp"

#include <gtest/gtest.h>

namespace op = velmor::app::origin_policy;

TEST(OriginPolicy, JudgesOwnAndLanOrigins) {
    struct Case {
        const char* origin;
        bool own;
        bool with_lan;
    };
    for (auto [origin, own, with_lan] : std::initializer_list<Case>{
             {"http://localhost:5173", true, true},
             {"http://localhost:5173/", false, false},
             {"http://localhost", true, true},
             {"https://localhost", false, false},
             {"http://127.0.0.1:8023", true, true},
             {"http://127.0.0.2", false, false},
             {"tauri://localhost", true, true},
             {"tauri://anything:99", true, true},
             {"http://tauri.localhost", true, true},
             {"https://tauri.localhost", true, true},
             {"http://LOCALHOST", false, false},
             {"http://localhost:51a", false, false},
             {"http://localhost:", false, false},
             {"http://user@localhost", false, false},
             {"http://localhost?x", false, false},
             {"http://192.168.1.20:8024", false, true},
             {"https://10.0.0.1", false, true},
             {"http://172.16.0.1", false, true},
             {"http://172.31.255.255", false, true},
             {"http://172.32.0.1", false, false},
             {"http://192.168.01.1", false, false},
             {"http://256.1.1.1", false, false},
             {"ftp://192.168.1.1", false, false},
             {"http://nas.local", false, false},
             {"http://[::1]:80", false, false},
             {"http://[::1]", false, false},
             {"null", false, false},
             {"", false, false},
         }) {
        // With the flag off both functions must agree; turning it on only adds origins in this
        // table.
        EXPECT_EQ(op::is_local_app_origin(origin), own) << origin;
        EXPECT_EQ(op::is_allowed_origin(origin, false), own) << origin;
        EXPECT_EQ(op::is_allowed_origin(origin, true), with_lan) << origin;
    }
}

TEST(OriginPolicy, ParsesSchemeAndHostWithoutChangingCase) {
    auto p = op::parse_origin("HTTP://Example.COM:80");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, "HTTP");
    EXPECT_EQ(p->host, "Example.COM");
    auto v6 = op::parse_origin("http://[::1]:8080");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "[::1]");
    // An empty host and a missing "://" both give no result.
    EXPECT_FALSE(op::parse_origin("http://"));
    EXPECT_FALSE(op::parse_origin("localhost:80"));
}

TEST(OriginPolicy, HeaderTextAllowsOnlyTabAndVisibleAscii) {
    EXPECT_TRUE(op::is_header_text("http://localhost\t"));
    EXPECT_FALSE(op::is_header_text("http://localhost\x7f" "x"));
    // The literal is split because "c" is a hex digit and would otherwise be read as part of the
    // \xb6 escape.
    EXPECT_FALSE(op::is_header_text("http://l\xc3\xb6" "calhost"));
    EXPECT_FALSE(op::is_header_text("http://localhost\n"));
}

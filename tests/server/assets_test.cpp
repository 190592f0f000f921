/*
 * Looks up embedded texts by path: for an unknown path, find gives an empty result where get
 * throws std::logic_error.
 */
#include "assets/assets.hpp"

#include <gtest/gtest.h>

TEST(Assets, EmbeddedTextsAreFoundByPath) {
    auto broll = velmor::assets::get("contracts/storyboard_broll_contract.json");
    EXPECT_EQ(broll.size(), 958u);
    EXPECT_TRUE(broll.starts_with("{\n  \"contractVersion\": \"2026-08-31.1\""));
    EXPECT_FALSE(velmor::assets::find("contracts/missing.json"));
    EXPECT_THROW(velmor::assets::get("contracts/missing.json"), std::logic_error);
}

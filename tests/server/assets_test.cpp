#include "assets/assets.hpp"

#include <gtest/gtest.h>

TEST(Assets, EmbeddedTextsAreFoundByPath) {
    EXPECT_EQ(velmor::assets::get("test/probe.txt"), "hello asset");
    EXPECT_FALSE(velmor::assets::find("test/missing.txt"));
    EXPECT_THROW(velmor::assets::get("test/missing.txt"), std::logic_error);
}

/*
 * Round-trips a two-field record through json::read and json::write, driven by a json::form
 * specialisation that has to sit in namespace velmor, outside the record's own namespace.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"

namespace velmor::smoke {
struct EndFrame {
    std::optional<std::string> image_url;
    std::optional<std::string> prompt;
    bool operator==(const EndFrame&) const = default;
};
}  // namespace velmor::smoke

namespace velmor {
template <>
inline constexpr auto json::form<smoke::EndFrame> = json::record(
    json::field("image_url", &smoke::EndFrame::image_url),
    json::field("prompt", &smoke::EndFrame::prompt).alias("promptText"));
}

namespace velmor::smoke {
TEST(JsonSmoke, ReadsAndWrites) {
    auto e = json::read<EndFrame>(R"({"image_url":"x","promptText":"p"})");
    EXPECT_EQ(e.image_url, "x");
    EXPECT_EQ(e.prompt, "p");
    // The alias works for reading alone: promptText comes in, and the field's main name, prompt,
    // goes out.
    EXPECT_EQ(json::write(e), R"({"image_url":"x","prompt":"p"})");
}
}  // namespace velmor::smoke

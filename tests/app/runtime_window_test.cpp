// The finishing touches on the main window: the embedded icon and the display-rate preference.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/webkit_frame_rate.hpp"
#include "app/window_icon.hpp"

namespace velmor::app {
namespace {

TEST(WindowIcon, EmbeddedImageDecodesTo512SquareRgbaAndReachesTheWindow) {
    auto decoded = window_icon::decode_icon();
    ASSERT_TRUE(decoded.icon) << decoded.error;
    EXPECT_EQ(decoded.icon->width, 512u);
    EXPECT_EQ(decoded.icon->height, 512u);
    EXPECT_EQ(decoded.icon->rgba.size(), 512u * 512u * 4u);

    auto shell = platform::ShellBuilder().build(platform::generate_context("1.0.40"));
    auto main = shell.handle().get_webview_window("main");
    ASSERT_TRUE(main);
    window_icon::apply(*main);
    webkit_frame_rate::render_at_display_rate(*main);  // no WebKit here: nothing to change, no failure
    auto ops = shell.handle().window_operations();
    EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [](const std::string& op) { return op.find("icon") != std::string::npos; }))
        << ::testing::PrintToString(ops);
}

}  // namespace
}  // namespace velmor::app

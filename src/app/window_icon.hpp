// The main window's icon, from a 512 x 512 RGBA PNG compiled into the program
// (src/assets/icons/window_icon.png). Called from the window shell's main thread.
#pragma once

#include <optional>
#include <string>

#include "platform/window_shell.hpp"

namespace velmor::app::window_icon {

// The embedded image as 8-bit RGBA, or the decoder's error text.
struct Decoded {
    std::optional<platform::Icon> icon;
    std::string error;
};
Decoded decode_icon();

// Sets the window's icon. Failures go to standard error; nothing is returned.
void apply(const platform::Window& window);

}  // namespace velmor::app::window_icon

/*
 * Decodes a PNG compiled into the program to 8-bit RGBA with libvips and sets it as a window's
 * icon; a decode failure travels back as text and ends up on standard error.
 */
#include "app/window_icon.hpp"

#include <cstdio>
#include <mutex>
#include <vips/vips8>

#include "assets/assets.hpp"

namespace velmor::app::window_icon {

namespace {

bool start_vips() {
    // libvips is started by the first decode and the outcome is kept, so a failed start is
    // reported again on later calls without another try.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = VIPS_INIT("velmor-studio") == 0; });
    return ok;
}

}  // namespace

Decoded decode_icon() {
    if (!start_vips()) return {std::nullopt, "the image library could not be started"};
    try {
        auto bytes = assets::get("icons/window_icon.png");
        // Format detected from the content; sequential access is enough for one pass.
        auto image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                                   vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        // The colour conversion comes first, so a grey image already has three bands here and the
        // opaque alpha becomes the fourth.
        if (!image.has_alpha()) image = image.bandjoin_const({255});
        image = image.cast(VIPS_FORMAT_UCHAR);
        std::size_t size = 0;
        auto* pixels = static_cast<unsigned char*>(image.write_to_memory(&size));
        platform::Icon icon;
        icon.width = static_cast<unsigned>(image.width());
        icon.height = static_cast<unsigned>(image.height());
        // Four one-byte bands make 512 x 512 pixels 1,048,576 bytes.
        icon.rgba.assign(pixels, pixels + size);
        // write_to_memory hands over a GLib buffer that the caller must free.
        g_free(pixels);
        return {std::move(icon), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

void apply(const platform::Window& window) {
    auto decoded = decode_icon();
    if (!decoded.icon) {
        std::fprintf(stderr, "[Velmor] Failed to decode window icon: %s\n", decoded.error.c_str());
        return;
    }
    if (auto status = window.set_icon(*decoded.icon); !status)
        std::fprintf(stderr, "[Velmor] Failed to set window icon: %s\n", status.error().c_str());
}

}  // namespace velmor::app::window_icon

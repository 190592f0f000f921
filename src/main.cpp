// velmor-studio: the desktop backend, served headless on this platform.
#include <cstdio>
#include <optional>
#include <string_view>

#include "app/headless_backend.hpp"
#include "server/logger.hpp"

int main(int argc, char** argv) {
    using namespace velmor;
    std::optional<std::filesystem::path> data_dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--data-dir" && i + 1 < argc) {
            data_dir = argv[++i];
        } else if (arg.rfind("--data-dir=", 0) == 0) {
            data_dir = std::string(arg.substr(11));
        } else if (arg == "--mcp-stdio") {
            std::fputs("[Velmor] The stdio MCP bridge is not available in this build.\n", stderr);
            return 2;
        } else {
            std::fprintf(stderr, "usage: velmor-studio [--data-dir DIR]\n");
            return 2;
        }
    }
    server::logger::init_logging();
    app::HeadlessOptions options;
    options.data_dir = app::resolve_data_dir(data_dir);
    return app::run_headless_backend(options);
}

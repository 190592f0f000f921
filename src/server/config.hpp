// The desktop configuration record held by AppState and stored in config.json.
// Its JSON form, loading and saving live in server/routes/config.
#pragma once

#include <string>

namespace velmor::server::state {

struct Config {
    std::string comfyui_url = "http://127.0.0.1:8188";
    std::string comfyui_dir;
    std::string workspace_dir;
    std::string project_dir;
    std::string output_dir;
    std::string startup_script;
    bool operator==(const Config&) const = default;
};

}  // namespace velmor::server::state

namespace velmor::server {
using state::Config;
}

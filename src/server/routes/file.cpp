// File routes: the route table of the group and of the file picker. Handlers live in
// routes/file/*.cpp; the reindex routes come from their own module.
#include "server/routes/file.hpp"

#include "server/routes/file/handlers.hpp"
#include "server/routes/route_tables.hpp"

namespace velmor::server::routes::file {

http::Router file_routes() {
    return http::Router()
        .get("/view", view_file)
        .get("/thumb", view_thumbnail)
        .get("/system-video-thumb", view_system_video_thumbnail);
}

http::Router filepicker_routes() {
    return http::Router()
        .get("/velmor/drives", list_drives)
        .get("/velmor/directory", list_directory);
}

}  // namespace velmor::server::routes::file

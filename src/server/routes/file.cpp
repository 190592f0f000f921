// File routes: the route table of the group and of the file picker. Handlers live in
// routes/file/*.cpp; the reindex routes come from their own module.
#include "server/routes/file.hpp"

#include "server/routes/file/handlers.hpp"
#include "server/routes/file/reindex.hpp"
#include "server/routes/route_tables.hpp"

namespace velmor::server::routes::file {

// Maps each path and method of the group to its handler. The four media uploads and the ComfyUI
// input upload are wrapped in streamed_body; the other handlers are registered as they are.
// "/view" lies outside the "/velmor" prefix, and copy_output_to_app builds reply URLs with that
// path, so renaming the route would break them. The reindex routes are merged in as a finished
// table of their own.
http::Router file_routes() {
    return http::Router()
        .post("/velmor/find_all_outputs", find_all_outputs)
        .post("/velmor/find_latest_output", find_latest_output)
        .post("/velmor/delete_output_file", delete_output_file)
        .post("/velmor/delete_output_files", delete_output_files)
        .post("/velmor/copy_output_to_app", copy_output_to_app)
        .get("/view", view_file)
        .get("/thumb", view_thumbnail)
        .get("/system-video-thumb", view_system_video_thumbnail)
        .post("/velmor/clean_app_cache", clean_app_cache)
        .post("/velmor/upload_shot_media", http::streamed_body(upload_shot_media))
        .post("/velmor/upload_playground_media", http::streamed_body(upload_playground_media))
        .get("/velmor/playground/board", get_playground_board)
        .post("/velmor/playground/board", save_playground_board)
        .post("/velmor/upload_asset_media", http::streamed_body(upload_asset_media))
        .post("/velmor/export_pack", export_pack)
        .post("/velmor/upload_to_comfyui_input", http::streamed_body(upload_to_comfyui_input))
        .post("/velmor/copy_to_comfyui_input", copy_to_comfyui_input)
        .merge(reindex_routes())
        .post("/velmor/dataset/save_caption", save_dataset_caption)
        .post("/velmor/open_output_folder", open_output_folder);
}

// Kept apart from the media routes as a separate table, so whoever assembles the server has to add
// both.
http::Router filepicker_routes() {
    return http::Router()
        .get("/velmor/drives", list_drives)
        .get("/velmor/directory", list_directory);
}

}  // namespace velmor::server::routes::file

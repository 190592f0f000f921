// The handlers of the file route group, one per route; the table in file.cpp binds them. Each
// takes the router's AppState from the request and runs its file work on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace velmor::server::routes::file {

namespace asio = boost::asio;
using HandlerResult = asio::awaitable<http::Response>;

HandlerResult find_all_outputs(http::Request& req);
HandlerResult find_latest_output(http::Request& req);
HandlerResult delete_output_file(http::Request& req);
HandlerResult delete_output_files(http::Request& req);
HandlerResult copy_output_to_app(http::Request& req);
HandlerResult view_file(http::Request& req);
HandlerResult view_thumbnail(http::Request& req);
HandlerResult view_system_video_thumbnail(http::Request& req);
HandlerResult clean_app_cache(http::Request& req);
HandlerResult upload_shot_media(http::Request& req);
HandlerResult upload_playground_media(http::Request& req);
HandlerResult get_playground_board(http::Request& req);
HandlerResult save_playground_board(http::Request& req);
HandlerResult upload_asset_media(http::Request& req);
HandlerResult export_pack(http::Request& req);
HandlerResult upload_to_comfyui_input(http::Request& req);
HandlerResult copy_to_comfyui_input(http::Request& req);
HandlerResult save_dataset_caption(http::Request& req);
HandlerResult open_output_folder(http::Request& req);

HandlerResult list_drives(http::Request& req);
HandlerResult list_directory(http::Request& req);

}  // namespace velmor::server::routes::file

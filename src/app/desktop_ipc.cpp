/*
 * Turns a named command into a synchronous reply. RuntimeServiceError from the services becomes a
 * failed reply carrying its text, so the web interface receives a message instead of the shell
 * receiving an exception. No state is held here: each call goes straight to the runtime services
 * or the cache code.
 */
#include "app/desktop_ipc.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/runtime_cache.hpp"
#include "app/runtime_services.hpp"

namespace velmor::app::desktop_ipc {
namespace asio = boost::asio;

namespace {

platform::CommandReply ok(boost::json::value value) { return {true, std::move(value)}; }
platform::CommandReply fail(std::string_view text) { return {false, boost::json::string(text)}; }

platform::CommandReply get_runtime_service_info() {
    // The registry's lock is asynchronous; a private loop lets this synchronous handler wait.
    asio::io_context ioc;
    // Spawning only queues the coroutine; run() then drives it on this thread and returns when no
    // work is left. Calling get() before run() would block forever.
    auto future = asio::co_spawn(ioc, runtime_services::wait_for_runtime_service_info(std::chrono::seconds(5)),
                                 asio::use_future);
    ioc.run();
    try {
        // get() rethrows an exception that left the coroutine, which is how the catch below sees
        // it.
        return ok(json::to_value(future.get()));
    } catch (const runtime_services::RuntimeServiceError& e) {
        return fail(e.what());
    }
}

// A missing or null baseUrl, or arguments that are not an object, pass on as no value. A string is
// passed as given, and another type such as {"baseUrl": 5} is refused before the service is
// called.
platform::CommandReply set_remote_auth_base_url(const boost::json::value& args) {
    std::optional<std::string> value;
    if (const auto* obj = args.if_object()) {
        if (const auto* v = obj->if_contains("baseUrl"); v && !v->is_null()) {
            if (!v->is_string()) return fail("invalid args `baseUrl` for command `set_remote_auth_base_url`");
            value = std::string(v->as_string());
        }
    }
    try {
        std::optional<std::string_view> view;
        // The view points into value, which therefore has to outlive the call.
        if (value) view = *value;
        auto stored = runtime_services::set_remote_auth_base_url(view);
        return ok(stored ? boost::json::value(boost::json::string(*stored)) : boost::json::value(nullptr));
    } catch (const runtime_services::RuntimeServiceError& e) {
        return fail(e.what());
    }
}

}  // namespace

platform::CommandReply handler(const platform::AppHandle& app, const platform::CommandRequest& request) {
    if (request.name == "get_runtime_service_info") return get_runtime_service_info();
    if (request.name == "set_remote_auth_base_url") return set_remote_auth_base_url(request.args);
    if (request.name == "clear_runtime_code_cache")
        return ok(json::to_value(runtime_cache::clear_runtime_code_cache_for_current_version(app)));
    return fail("Command " + request.name + " not found");
}

void on_page_load(const platform::AppHandle&, const platform::PageLoad&) {}

// Other windows and other event kinds are ignored, and a failed emit is dropped.
void on_window_event(const platform::AppHandle& app, const platform::WindowEvent& event) {
    if (event.label == "mini-studio" && event.kind == platform::WindowEventKind::Destroyed)
        (void)app.emit_to("main", "velmor:mini-studio-closed");
}

}  // namespace velmor::app::desktop_ipc

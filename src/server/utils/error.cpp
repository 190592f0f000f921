#include "server/utils/error.hpp"

#include <boost/json.hpp>


namespace velmor::server::utils::error {
namespace {
void put(boost::json::object& o, const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v; else o[key] = nullptr;
}
}  // namespace

AppError AppError::from_io(const std::error_code& ec) { return internal(ec.message()); }

AppError AppError::from_io(const std::system_error& e) {
    // filesystem_error's what() carries the paths, which is the useful display text.
    return internal(e.what());
}

AppError AppError::from_json(const std::exception& e) { return bad_request("JSON 解析错误: " + std::string(e.what())); }

std::string AppError::body() const {
    boost::json::object o;
    put(o, "code", code);
    put(o, "details", details);
    o["error"] = message_;
    put(o, "hint", hint);
    put(o, "user_message", user_message);
    // Inserted in sorted key order, which is the order the interface reads.
    return boost::json::serialize(o);
}

}  // namespace velmor::server::utils::error

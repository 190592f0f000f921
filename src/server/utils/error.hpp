// AppError: the one error value of every backend route. Handlers throw it (or let an I/O or JSON
// reader error escape, which converts as below); the router turns it into its HTTP form: the
// error's status and a compact JSON object {"code","details","error","hint","user_message"}.
// Values are plain data; safe to move between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

namespace velmor::server::utils::error {

class AppError : public std::exception {
public:
    AppError(std::string message, std::uint16_t status) : message_(std::move(message)), status_(status) {}

    static AppError new_(std::string message, std::uint16_t status) { return {std::move(message), status}; }
    static AppError bad_request(std::string message) { return {std::move(message), 400}; }
    static AppError not_found(std::string message) { return {std::move(message), 404}; }
    static AppError internal(std::string message) { return {std::move(message), 500}; }
    static AppError with_hint(std::string message, std::string hint, std::uint16_t status) {
        AppError e{std::move(message), status};
        e.hint = std::move(hint);
        return e;
    }
    // Conversions for errors that handlers pass on unchanged.
    static AppError from_io(const std::error_code& ec);
    static AppError from_io(const std::system_error& e);
    // A JSON reader error (json::Error), as "JSON 解析错误: " and its located text.
    static AppError from_json(const std::exception& e);

    AppError&& with_code(std::string c) && { code = std::move(c); return std::move(*this); }
    AppError&& with_user_message(std::string m) && { user_message = std::move(m); return std::move(*this); }
    AppError& with_code(std::string c) & { code = std::move(c); return *this; }
    AppError& with_user_message(std::string m) & { user_message = std::move(m); return *this; }

    const std::string& message() const { return message_; }
    std::uint16_t status() const { return status_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // The compact JSON body of the HTTP form.
    std::string body() const;

    std::optional<std::string> hint;
    std::optional<std::string> code;
    std::optional<std::string> details;
    std::optional<std::string> user_message;

private:
    std::string message_;
    std::uint16_t status_;
};

}  // namespace velmor::server::utils::error

namespace velmor::server {
using utils::error::AppError;
}

/*
 * Decides from the text of an Origin header whether a page counts as the application's own or,
 * when LAN access is on, as a page on a private IPv4 address. parse_origin splits the text into
 * scheme and host, is_local_app_origin matches the pair against fixed names, and is_allowed_origin
 * falls back to the private ranges. Comparisons are exact and case-sensitive, and text that does
 * not parse is refused.
 */
#include "app/origin_policy.hpp"

#include <array>

namespace velmor::app::origin_policy {
namespace {

// Strict dotted decimal: four numbers 0..255 without leading zeros.
std::optional<std::array<int, 4>> parse_ipv4(std::string_view host) {
    std::array<int, 4> out{};
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= host.size() || host[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        int value = 0;
        // At most three digits are taken, so value stays within 999 and cannot overflow; a fourth
        // digit is left for the dot or end test to refuse.
        while (pos < host.size() && host[pos] >= '0' && host[pos] <= '9' && pos - start < 3) {
            value = value * 10 + (host[pos] - '0');
            ++pos;
        }
        std::size_t len = pos - start;
        if (len == 0 || value > 255 || (len > 1 && host[start] == '0')) return std::nullopt;
        out[i] = value;
    }
    if (pos != host.size()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<ParsedOrigin> parse_origin(std::string_view origin) {
    auto sep = origin.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view rest = origin.substr(sep + 3);
    if (rest.empty() || rest.find_first_of("/?@#") != std::string_view::npos) return std::nullopt;
    std::string_view host = rest;
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = rest.substr(colon + 1);
        if (port.empty()) return std::nullopt;
        for (char c : port)
            if (c < '0' || c > '9') return std::nullopt;
        host = rest.substr(0, colon);
    }
    // Both views point into the caller's text and must not outlive it.
    return ParsedOrigin{origin.substr(0, sep), host};
}

bool is_local_app_origin(std::string_view origin) {
    auto parsed = parse_origin(origin);
    if (!parsed) return false;
    if (parsed->scheme == "http")
        return parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == WINDOW_SHELL_HOST;
    if (parsed->scheme == WINDOW_SHELL_SCHEME) return true;
    if (parsed->scheme == "https") return parsed->host == WINDOW_SHELL_HOST;
    return false;
}

bool is_allowed_origin(std::string_view origin, bool allow_lan) {
    if (is_local_app_origin(origin)) return true;
    if (!allow_lan) return false;
    auto parsed = parse_origin(origin);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
    auto ip = parse_ipv4(parsed->host);
    if (!ip) return false;
    auto [a, b, c, d] = *ip;
    (void)c;
    (void)d;
    // The 172 range covers second numbers 16 to 31 only: b = 20 passes, b = 32 does not.
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool is_header_text(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace velmor::app::origin_policy

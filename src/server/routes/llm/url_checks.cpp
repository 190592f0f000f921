/*
 * Vets and rewrites the base URLs that LLM requests are sent to. validate_api_base_url runs its
 * tests from the broadest to the narrowest (syntax, scheme, host present, host refused) and
 * returns the first reason that applies. The comfly functions compare the host with two constants,
 * and the migration changes the host only of URLs on the legacy one. No state is kept between
 * calls.
 */
#include "server/routes/llm/url_checks.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "server/routes/llm/llm_protocol.hpp"
#include "server/routes/llm/text_util.hpp"

namespace velmor::server::routes::llm {

namespace url_security {

namespace {

bool is_metadata_host(std::string host) {
    // The caller passes the host in lower case, since these comparisons are exact. An IPv6 literal
    // arrives in brackets, so "[fd00:ec2::254]" has to lose them to match the list below.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "metadata.google.internal" || host == "metadata" || host == "metadata.azure.internal" ||
        host == "100.100.100.200" || host == "fd00:ec2::254" || host == "instance-data" ||
        host == "instance-data.ec2.internal")
        return true;
    // The link-local range is where every major cloud serves instance metadata.
    return host.starts_with("169.254.");
}

}  // namespace

std::optional<std::string> validate_api_base_url(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(trim_ws(url));
    if (!parsed) return "API base URL must be a valid http(s) URL";
    std::string scheme = ascii_lower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return "API base URL must start with http:// or https://";
    if (parsed->host().empty()) return "API base URL must have a valid host";
    if (is_metadata_host(ascii_lower(parsed->host()))) return "API base URL points to a blocked metadata host";
    return std::nullopt;
}

}  // namespace url_security

namespace comfly {

bool is_comfly_api_base_url(std::string_view url) {
    auto host = url_host(url);
    return host && (*host == COMFLY_API_HOST || *host == COMFLY_LEGACY_API_HOST);
}

std::string migrate_comfly_api_base_url(std::string_view url) {
    std::string_view t = strip_trailing_slashes(trim_ws(url));
    if (t.empty()) return {};
    auto parsed = boost::urls::parse_absolute_uri(t);
    if (!parsed) return std::string(t);
    if (ascii_lower(parsed->host()) != COMFLY_LEGACY_API_HOST) return std::string(t);
    boost::urls::url u(*parsed);
    u.set_scheme("https");
    u.set_host(COMFLY_API_HOST);
    // Either default port would now sit beside https, where 80 is wrong and 443 redundant; a port
    // such as 8443 is kept.
    if (u.has_port() && (u.port() == "80" || u.port() == "443")) u.remove_port();
    return std::string(strip_trailing_slashes(u.buffer()));
}

}  // namespace comfly

}  // namespace velmor::server::routes::llm

// URL checks of the LLM client: the API base URL validation, and the Comfly relay base URL
// recogniser and legacy-host migration. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::server::routes::llm {

namespace url_security {
// None when the base is usable, else the reason. Loopback and private-network hosts stay allowed
// (users run local models); cloud metadata hosts are refused.
std::optional<std::string> validate_api_base_url(std::string_view url);
}  // namespace url_security

namespace comfly {
bool is_comfly_api_base_url(std::string_view url);
// Trims white space and trailing "/"; a URL on the legacy relay host moves to https and the
// current host; other text comes back trimmed.
std::string migrate_comfly_api_base_url(std::string_view url);
}  // namespace comfly

}  // namespace velmor::server::routes::llm

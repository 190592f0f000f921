/*
 * Turns stored media references into the URL forms used now, and holds the path and percent-coding
 * helpers this needs. apply_optional_media_url drives the work: it tries a separate file name
 * first and then the field's own text, which resolve_reference_text sorts by its shape. Paths
 * meant for the output folder must pass ensure_safe_output_relative_path before the disk is asked
 * about them, and build_output_view_url writes the result. The calls share no state apart from the
 * stats object that the caller passes in.
 */
#include "server/routes/project/media_urls.hpp"

#include <algorithm>
#include <system_error>

#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::project {

namespace storage = utils::storage;

namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit; percent_decode relies on the
// negative value to spot a broken escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The error_code form does not throw on a failed lookup, so a path that cannot be examined counts
// as absent.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

bool is_blank(const std::optional<std::string>& s) {
    return !s || storage::trim_white_space(*s).empty();
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The candidate's view URL when it lies in the output folder, passes the safety rule and
// exists.
std::optional<std::string> resolve_in_output(const fs::path& candidate, const fs::path& output_dir) {
    // Compares whole components: with /data/output as the folder, /data/output2/a.png is not
    // inside it.
    auto rest = strip_path_prefix(candidate, output_dir);
    if (!rest) return std::nullopt;
    try {
        // Runs before the existence test, since a candidate such as output/../x still has the
        // folder as its prefix. The label is empty because the error text is dropped.
        ensure_safe_output_relative_path(*rest, "");
    } catch (const AppError&) {
        return std::nullopt;
    }
    if (!file_exists(candidate)) return std::nullopt;
    return build_output_view_url(*rest);
}

// An absolute name replaces the base under the rules of operator/=; resolve_in_output then rejects
// the result unless it still lies in the output folder.
fs::path join_optional(const fs::path& base, std::string_view subfolder, std::string_view name) {
    fs::path p = base;
    if (!storage::trim_white_space(subfolder).empty()) p /= fs::path(std::string(subfolder));
    p /= fs::path(std::string(name));
    return p;
}


// The current form of a field's trimmed, non-passthrough text; none when it does not resolve.
std::optional<std::string> resolve_reference_text(const std::string& t, const fs::path& output_dir,
                                                  std::string_view label) {
    if (t.find("/velmor/local_file?") != std::string::npos) {
        // A text without a readable path parameter falls through to the later forms instead of
        // failing here.
        if (auto p = decode_query_param(t, "path")) {
            if (file_exists(fs::path(*p))) return build_local_file_url(fs::path(*p));
            return std::nullopt;
        }
    }
    if (t.find("/view?") != std::string::npos) {
        if (auto name = decode_query_param(t, "filename")) {
            // The subfolder is optional: "/view?filename=a.png&subfolder=x" leads to x/a.png in
            // the output folder.
            auto sub = decode_query_param(t, "subfolder").value_or("");
            return resolve_in_output(join_optional(output_dir, sub, *name), output_dir);
        }
    }
    if (auto r = normalize_relative_output_path(t)) {
        fs::path rel(*r);
        try {
            ensure_safe_output_relative_path(rel, label);
        } catch (const AppError&) {
            return std::nullopt;
        }
        if (file_exists(output_dir / rel)) return build_output_view_url(rel);
        return std::nullopt;
    }
    if (fs::path(t).is_absolute() && file_exists(fs::path(t))) return build_local_file_url(fs::path(t));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus_as_space) {
            // Used for query values, where a plus stands for a blank; a real plus arrives there as
            // %2B.
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            // A percent sign without two hex digits after it is kept as text, so "100%" decodes to
            // itself.
            out.push_back(c);
        }
    }
    // Checked on the whole result because one character can span several escapes, as in "%C3%A9".
    if (!storage::is_valid_utf8(out)) return std::nullopt;
    return out;
}

std::string percent_encode_component(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127, so the table lookup stays
    // in range.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> decode_query_param(std::string_view url, std::string_view name) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(q + 1);
    while (true) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        // The name is compared without decoding; the value is decoded with plus as blank.
        if (pair.substr(0, eq) == name) return percent_decode(pair.substr(eq + 1), true);
        if (amp == std::string_view::npos) return std::nullopt;
        rest = rest.substr(amp + 1);
    }
}

bool is_passthrough_media_url(std::string_view text) {
    auto t = storage::trim_white_space(text);
    if (t.empty()) return false;
    auto lower = ascii_lower(t.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("data:") ||
           lower.starts_with("blob:");
}

std::optional<std::string> build_output_view_url(const fs::path& relative) {
    auto name = storage::final_name(relative);
    if (!name) return std::nullopt;
    std::string subfolder = storage::utf8_lossy(relative.parent_path().native());
    std::replace(subfolder.begin(), subfolder.end(), '\\', '/');
    // Outer slashes are cut so that equal folders give equal URLs: "/a/b/" becomes "a/b", and a
    // subfolder of slashes alone is left out.
    auto first = subfolder.find_first_not_of('/');
    if (first == std::string::npos) subfolder.clear();
    else subfolder = subfolder.substr(first, subfolder.find_last_not_of('/') - first + 1);
    std::string url = "/view?filename=" + percent_encode_component(storage::utf8_lossy(*name));
    if (!subfolder.empty()) url += "&subfolder=" + percent_encode_component(subfolder);
    url += "&type=output";
    return url;
}

std::string build_local_file_url(const fs::path& path) {
    return "/velmor/local_file?path=" + percent_encode_component(storage::utf8_lossy(path.native()));
}

std::optional<std::string> normalize_relative_output_path(std::string_view text) {
    auto t = storage::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    std::string s(t);
    std::replace(s.begin(), s.end(), '\\', '/');
    // One prefix at most is removed: "\output\a\b.png" becomes "a/b.png", while
    // "output/output/c.png" keeps its second "output/".
    if (s.starts_with("/output/")) s.erase(0, 8);
    else if (s.starts_with("output/")) s.erase(0, 7);
    auto first = s.find_first_not_of('/');
    if (first == std::string::npos) return std::nullopt;
    return s.substr(first);
}

fs::path ensure_safe_output_relative_path(const fs::path& path, std::string_view label) {
    // has_root_path also catches a Windows path like "C:x", which has a drive but is not absolute.
    if (path.empty() || path.is_absolute() || path.has_root_path()) {
        throw AppError::bad_request("导出失败，" + std::string(label) + " 引用了非法媒体路径。");
    }
    for (const auto& part : path) {
        // Whole components are compared, so a file called "a..b" passes.
        if (part == ".." || part.has_root_path()) {
            throw AppError::bad_request("导出失败，" + std::string(label) + " 引用了越界媒体路径。");
        }
    }
    return path;
}

std::vector<std::string> merge_preview_candidates(const std::vector<std::string>& a,
                                                  const std::vector<std::string>& b, std::size_t limit) {
    std::vector<std::string> out;
    for (const auto* list : {&a, &b}) {
        for (const auto& text : *list) {
            // Tested before each text, so a limit of 0 gives an empty list.
            if (out.size() >= limit) return out;
            if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
            out.push_back(text);
        }
    }
    return out;
}

std::optional<fs::path> strip_path_prefix(const fs::path& path, const fs::path& base) {
    auto p = storage::path_components(path);
    auto b = storage::path_components(base);
    // The length test must come first, because the std::equal call below reads as many parts from
    // the path as the base has.
    if (p.absolute != b.absolute || b.parts.size() > p.parts.size()) return std::nullopt;
    if (!std::equal(b.parts.begin(), b.parts.end(), p.parts.begin())) return std::nullopt;
    fs::path rest;
    for (std::size_t i = b.parts.size(); i < p.parts.size(); ++i) rest /= p.parts[i];
    // Equal paths give an empty rest, which ensure_safe_output_relative_path refuses.
    return rest;
}

bool apply_optional_media_url(std::optional<std::string>& field, const std::optional<std::string>& filename,
                              const std::optional<std::string>& subfolder, const fs::path& output_dir,
                              std::string_view label, LegacyMediaRelinkStats& stats) {
    std::optional<std::string> value;
    if (!is_blank(filename)) {
        value = resolve_in_output(join_optional(output_dir, subfolder.value_or(""), *filename), output_dir);
    }
    if (!value) {
        if (is_blank(field)) return false;
        std::string t(storage::trim_white_space(*field));
        // Web, data and blob references are left alone and do not count as unresolved.
        if (is_passthrough_media_url(t)) return false;
        value = resolve_reference_text(t, output_dir, label);
    }
    if (!value) {
        ++stats.unresolved;
        // The counter goes on rising after the list of warnings is full.
        if (stats.warnings.size() < 20) {
            stats.warnings.push_back("Unresolved legacy media reference: " + std::string(label));
        }
        return false;
    }
    // A field already in its current form is not counted, so a second run over the same data
    // reports no rewrites.
    if (field && *field == *value) return false;
    field = std::move(value);
    ++stats.rewritten;
    return true;
}

}  // namespace velmor::server::routes::project

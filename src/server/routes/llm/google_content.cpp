/*
 * Turns OpenAI-style message content into Gemini parts. Each content element is tried as a file
 * reference, an image, inline data and finally text, and the first step that recognises it
 * supplies the part. Elements that no step accepts yield nothing, so the resulting array can be
 * shorter than the input or empty. Both snake_case and camelCase spellings are read in several
 * places, while the output uses camelCase.
 */
#include "server/routes/llm/google_content.hpp"

#include <boost/json/object.hpp>

#include "server/routes/llm/text_util.hpp"

namespace velmor::server::routes::llm::google_content {

namespace {

namespace bj = boost::json;

// The member `a`, or `b` when `a` does not exist.
const bj::value* first_present(const bj::object& o, std::string_view a, std::string_view b) {
    if (auto* v = o.if_contains(a)) return v;
    return o.if_contains(b);
}

bj::object inline_part(std::string mime, std::string data) {
    bj::object inner;
    inner["mimeType"] = std::move(mime);
    inner["data"] = std::move(data);
    bj::object p;
    p["inlineData"] = std::move(inner);
    return p;
}

// Needs a URI that is not blank; without one the part is left to the later steps. The MIME type
// falls back to video/mp4 when it is missing, blank or not a string.
std::optional<bj::object> file_data_step(const bj::object& o) {
    auto* fd = first_present(o, "file_data", "fileData");
    if (!fd || !fd->is_object()) return std::nullopt;
    auto* uri = first_present(fd->as_object(), "file_uri", "fileUri");
    if (!uri || !uri->is_string() || is_blank(uri->as_string())) return std::nullopt;
    std::string mime = "video/mp4";
    if (auto* m = first_present(fd->as_object(), "mime_type", "mimeType"); m && m->is_string() && !is_blank(m->as_string()))
        mime = std::string(trim_ws(m->as_string()));
    bj::object inner;
    inner["mimeType"] = mime;
    inner["fileUri"] = std::string(trim_ws(uri->as_string()));
    bj::object p;
    p["fileData"] = std::move(inner);
    return p;
}

// Accepts both forms of an image reference: the URL as a plain string, or an object with a "url"
// string.
std::optional<std::string> url_of(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_string()) return std::string(v->as_string());
    if (v->is_object())
        if (auto* u = v->as_object().if_contains("url"); u && u->is_string()) return std::string(u->as_string());
    return std::nullopt;
}

// Converts only data: URLs, whose bytes can be placed inline. An http URL gives no result here, so
// such a part survives only if a later step finds inline data or text in it.
std::optional<bj::object> image_url_step(const bj::object& o) {
    bool typed = false;
    if (auto* t = o.if_contains("type"); t && t->is_string()) {
        std::string ty = ascii_lower(trim_ws(t->as_string()));
        typed = ty == "image" || ty == "input_image" || ty == "image_url";
    }
    if (!typed && !o.contains("image_url") && !o.contains("imageUrl") && !o.contains("url")) return std::nullopt;
    std::optional<std::string> url;
    for (auto name : {"image_url", "imageUrl", "url"}) {
        url = url_of(o.if_contains(name));
        if (url) break;
    }
    if (!url) return std::nullopt;
    std::string_view u = trim_ws(*url);
    if (!u.starts_with("data:")) return std::nullopt;
    // The search starts at 5, just past "data:". For "data:image/jpeg;base64,AAAA" the header is
    // "image/jpeg;base64", the MIME type before the semicolon is "image/jpeg" and the payload is
    // "AAAA".
    auto comma = u.find(',', 5);
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view header = u.substr(5, comma - 5);
    std::string_view payload = u.substr(comma + 1);
    if (is_blank(payload)) return std::nullopt;
    std::string_view mime = header.substr(0, header.find(';'));
    return inline_part(is_blank(mime) ? "image/png" : std::string(mime), compact_base64(payload));
}

// A missing or non-string MIME type becomes image/png, but blank or missing data rejects the part,
// since there would be nothing to send.
std::optional<bj::object> inline_data_step(const bj::object& o) {
    auto* id = o.if_contains("inline_data");
    if (!id || !id->is_object()) return std::nullopt;
    const auto& io = id->as_object();
    std::string mime = "image/png";
    if (auto* m = first_present(io, "mime_type", "mimeType")) mime = m->is_string() ? std::string(m->as_string()) : "image/png";
    auto* d = io.if_contains("data");
    if (!d || !d->is_string() || is_blank(d->as_string())) return std::nullopt;
    return inline_part(std::move(mime), compact_base64(d->as_string()));
}

}  // namespace

// Blank text gives no part, which lets callers drop empty messages by checking for an empty array.
std::optional<bj::object> text_part(std::string_view text) {
    auto t = trim_ws(text);
    if (t.empty()) return std::nullopt;
    bj::object p;
    p["text"] = std::string(t);
    return p;
}

// Removes whitespace anywhere in the text, not just at the ends, as line-wrapped base64 needs:
// "QUJD", a newline and "REVG" become "QUJDREVG". It steps one UTF-8 character at a time and drops
// each one that trim_ws would trim away.
std::string compact_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the character length: 0xC2 means 2 and 0xE2 means 3. A stray
        // continuation byte counts as 1, and so does a sequence cut off by the end of the text, so
        // the loop always advances.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        if (i + len > text.size()) len = 1;
        std::string_view one = text.substr(i, len);
        if (trim_ws(one).size() == one.size()) out.append(one);
        i += len;
    }
    return out;
}

// The order decides parts that fit several shapes: a part with both a file and a text becomes the
// file, and its text is not kept.
std::optional<bj::object> convert_openai_part_to_google_part(const bj::value& part) {
    if (part.is_string()) return text_part(part.as_string());
    if (!part.is_object()) return std::nullopt;
    const auto& o = part.as_object();
    if (auto p = file_data_step(o)) return p;
    if (auto p = image_url_step(o)) return p;
    if (auto p = inline_data_step(o)) return p;
    if (auto* t = o.if_contains("text"); t && t->is_string()) return text_part(t->as_string());
    if (auto* c = o.if_contains("content"); c && c->is_string()) return text_part(c->as_string());
    return std::nullopt;
}

// Keeps the order of the elements. Null or missing content gives an empty array, which the payload
// builders take as a sign to skip the message.
bj::array convert_openai_content_to_google_parts(const bj::value& content) {
    bj::array parts;
    if (content.is_string()) {
        if (auto p = text_part(content.as_string())) parts.emplace_back(std::move(*p));
    } else if (content.is_array()) {
        for (const auto& el : content.as_array())
            if (auto p = convert_openai_part_to_google_part(el)) parts.emplace_back(std::move(*p));
    } else if (content.is_object()) {
        if (auto p = convert_openai_part_to_google_part(content)) parts.emplace_back(std::move(*p));
    }
    return parts;
}

}  // namespace velmor::server::routes::llm::google_content

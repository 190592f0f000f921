/*
 * Provides the text, time and file checks that the reindex code builds on. Lowering text runs as a
 * chain: invalid bytes are replaced first, then each code point is decoded, mapped and encoded
 * again, so the decoder can rely on valid input. The locale and the pause settings are set up on
 * first use and kept for the whole process, while the UUID generator exists once per thread.
 */
#include "server/routes/file/reindex_common.hpp"

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <thread>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>
#include <locale.h>
#include <spdlog/spdlog.h>

#include "server/utils/storage.hpp"

namespace velmor::server::routes::file::reindex_common {

namespace {

// Writes one to four bytes by the size of the code point: U+00E9 becomes C3 (C0 with 3) and A9 (80
// with 29).
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one code point of valid UTF-8 (callers pass lossy-cleaned text).
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The first byte alone decides the length, so the index must stand on the start of a
    // character. C3 A9 gives 3 shifted by six bits plus 29, which is U+00E9.
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

// A separate locale object keeps the result independent of the global locale. If it cannot be
// created it is null, and lower() then changes ASCII letters only.
locale_t utf8_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

struct PauseSeam {
    std::string point;
    std::string marker;
};

const PauseSeam& pause_seam() {
    static const PauseSeam seam = [] {
        PauseSeam s;
        if (const char* p = std::getenv("VELMOR_TEST_REINDEX_PAUSE")) s.point = p;
        if (const char* m = std::getenv("VELMOR_TEST_REINDEX_PAUSE_MARKER")) s.marker = m;
        if (!s.point.empty()) SPDLOG_WARN("[Velmor] Test seam: reindex pauses at {}", s.point);
        return s;
    }();
    return seam;
}

}  // namespace



std::string debug_digest(const std::optional<std::string>& digest) {
    return digest ? "Some(" + debug_quoted(*digest) + ")" : "None";
}

std::int64_t utc_nanos() {
    // int64 nanoseconds hold dates up to 2262; the system clock's own count is that type.
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

std::string uuid_simple() {
    // The generator must not be shared between threads without a lock, hence one for each.
    thread_local boost::uuids::random_generator gen;
    boost::uuids::uuid id = gen();
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (auto b : id) {
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

std::string file_name_lossy(const fs::path& path) {
    return utils::storage::utf8_lossy(path.filename().native());
}

std::string lower(std::string_view text) {
    std::string clean = utils::storage::utf8_lossy(text);
    std::string out;
    out.reserve(clean.size());
    locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < clean.size();) {
        char32_t c = next_code_point(clean, i);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            continue;
        }
        if (loc) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
        append_utf8(out, c);
    }
    return out;
}

bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    // A denied lookup gives false just like a missing file or a dangling link.
    return !ec;
}

void pause_point(std::string_view point) {
    const auto& seam = pause_seam();
    if (seam.point.empty() || seam.point != point) return;
    // The temporary stream closes at the end of this statement, so the marker is written before
    // the sleep of 600 times 100 ms begins.
    if (!seam.marker.empty()) std::ofstream(seam.marker) << point;
    for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace velmor::server::routes::file::reindex_common

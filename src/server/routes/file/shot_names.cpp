/*
 * Takes shot media names apart, puts them together again, digests file contents and finds a free
 * name in a folder. Parsing strips decorations from the end of the stem, then matches the rest as
 * prefix, shot and optional counter; the free-name search does its own smaller clean-up and raises
 * the counter it finds. Both use one set of compiled patterns, all anchored at the end, so the
 * order in which suffixes come off decides the result.
 */
#include "server/routes/file/shot_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "server/routes/file/reindex_common.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::file {

namespace {

namespace fs = std::filesystem;
using utils::storage::is_valid_utf8;

// Unicode decimal digits, as the grammar counts full-width digits too.
#define D "\\p{Nd}"

// The digit bounds tell a shot from a counter: in demo_3_00001, 3 can only be the shot and 00001
// only the counter. The digit class also matches non-ASCII digits, so a captured number may fail
// an ASCII conversion.
struct Patterns {
    RE2 duplicated_pair{"_(" D "{1,3})_(" D "{4,5})_(" D "{1,3})_(" D "{4,5})$"};
    RE2 hash_suffix{"_[0-9a-f]{4}$"};
    RE2 reindexed_suffix{"_+reindexed_" D "+$"};
    RE2 double_underscore_number{"__" D "+$"};
    // Shows that a short number follows a counter, as in demo_3_00001_2; without this test
    // copy_number would also eat the shot of demo_3.
    RE2 copy_number_guard{"_" D "{4,5}_" D "{1,4}$"};
    RE2 copy_number{"_(" D "{1,4})$"};
    RE2 full_name{"^(.+)_(" D "{1,3})_(" D "{4,5})$"};
    RE2 name_without_counter{"^(.+)_(" D "{1,3})$"};
    RE2 copy_after_counter{"^(.+_" D "{1,3}_" D "{4,5})_" D "{1,4}$"};
    RE2 shot_and_counter{"^(.+_" D "{1,3})_(" D "{4,5})$"};
};

#undef D

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// Submatches of an unanchored search; group 0 is the whole match.
template <std::size_t N>
bool search(const RE2& re, std::string_view text, std::array<re2::StringPiece, N>& groups) {
    return re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(N));
}

// Cuts the end-anchored match off the text; false when the pattern does not match.
bool remove_suffix(const RE2& re, std::string& text) {
    std::array<re2::StringPiece, 1> m;
    if (!search(re, text, m)) return false;
    // The match points into text, so its offset is the new length; this works only for patterns
    // that end in $.
    text.resize(static_cast<std::size_t>(m[0].data() - text.data()));
    return true;
}

void trim_trailing_underscores(std::string& text) {
    while (!text.empty() && text.back() == '_') text.pop_back();
}

// The extension as std::filesystem and the grammar read it: none for "name" and ".hidden".
std::optional<std::string> extension_of(const fs::path& name) {
    // A name ending in a dot has the extension ".", which gives an empty string here, not none.
    if (!name.has_extension()) return std::nullopt;
    std::string ext = name.extension().native().substr(1);
    return ext;
}

}  // namespace

std::optional<ParsedShotMediaName> parse_filename_for_reindex(std::string_view name) {
    const auto& re = patterns();
    fs::path last = fs::path(std::string(name)).filename();

    std::string extension;
    if (auto ext = extension_of(last); ext && is_valid_utf8(*ext)) extension = "." + *ext;

    std::string stem = last.stem().native();
    if (!is_valid_utf8(stem)) stem.clear();
    trim_trailing_underscores(stem);
    if (stem.empty()) return std::nullopt;

    // Each pass drops one repeat: demo_3_00001_3_00001 becomes demo_3_00001. The pairs must agree
    // digit for digit, so demo_3_00001_4_00001 stays. The stem shrinks on every pass, which ends
    // the loop.
    for (;;) {
        std::array<re2::StringPiece, 5> g;
        if (!search(re.duplicated_pair, stem, g) || g[1] != g[3] || g[2] != g[4]) break;
        std::string before = stem;
        stem.resize(static_cast<std::size_t>(g[3].data() - stem.data()) - 1);  // "_" before group 3
        SPDLOG_INFO("[Velmor] parse_filename: cleaned duplicate pattern: {} -> {}", before, stem);
    }

    // Each suffix comes off at most once and in this order, so a later step sees what an earlier
    // one uncovered: demo_3_00001_2_reindexed_4 loses _reindexed_4, then _2, leaving demo_3_00001.
    remove_suffix(re.hash_suffix, stem);
    remove_suffix(re.reindexed_suffix, stem);
    remove_suffix(re.double_underscore_number, stem);
    {
        std::array<re2::StringPiece, 1> guard;
        if (search(re.copy_number_guard, stem, guard)) remove_suffix(re.copy_number, stem);
    }
    trim_trailing_underscores(stem);

    std::array<re2::StringPiece, 4> g;
    if (search(re.full_name, stem, g)) {
        return ParsedShotMediaName{std::string(g[1]), std::string(g[2]), std::string(g[3]), extension};
    }
    // Without a counter the last one to three digits are the shot: demo_3 gives prefix demo and
    // shot 3, while demo alone is no shot name.
    std::array<re2::StringPiece, 3> h;
    if (search(re.name_without_counter, stem, h)) {
        return ParsedShotMediaName{std::string(h[1]), std::string(h[2]), std::nullopt, extension};
    }
    return std::nullopt;
}

std::string build_new_filename(std::string_view prefix, std::int32_t shot,
                               const std::optional<std::string>& counter, std::string_view extension) {
    std::string name = fmt::format("{}_{}", prefix, shot);
    // An empty counter adds nothing, and the trim removes what a counter of underscores would
    // leave: shot 3 with counter "_" gives demo_3.
    if (counter) {
        if (!counter->empty()) name += "_" + *counter;
        trim_trailing_underscores(name);
    }
    name += extension;
    return name;
}

std::optional<std::string> file_hash(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A null context leaves ok false, so the loop is skipped and the common exit below still
    // closes fd; freeing a null context is allowed.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    std::array<char, 8192> buf;
    while (ok) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            ok = EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n)) == 1;
        }
    }
    ::close(fd);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int len = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx, digest.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

fs::path generate_unique_filename(const fs::path& path) {
    const auto& re = patterns();
    fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path name = path.filename();
    std::string stem = name.stem().native();
    if (stem.empty() || !is_valid_utf8(stem)) stem = "file";
    std::string extension;
    if (auto ext = extension_of(name); ext && is_valid_utf8(*ext)) extension = *ext;

    auto candidate_name = [&](std::string_view base, std::string_view middle) {
        std::string n = fmt::format("{}_{}", base, middle);
        if (!extension.empty()) n += "." + extension;
        return n;
    };

    std::string working = stem;
    {
        std::array<re2::StringPiece, 2> g;
        // Drops a copy number first, so demo_3_00001_2 leads to demo_3_00002 instead of gaining
        // another number at its end.
        if (search(re.copy_after_counter, stem, g)) {
            working = std::string(g[1]);
            SPDLOG_INFO("[Velmor] generate_unique_filename: cleaned stem {} -> {}", stem, working);
        }
    }

    std::string base = working;
    std::uint64_t counter = 1;
    std::size_t width = 5;
    bool incremented = false;
    {
        std::array<re2::StringPiece, 3> g;
        // demo_3_00001 gives base demo_3 and counter 2; a stem without shot and counter, such as
        // demo, is kept whole and starts at demo_00001.
        if (search(re.shot_and_counter, working, g)) {
            incremented = true;
            base = std::string(g[1]);
            std::uint32_t parsed = 0;
            auto [end, ec] = std::from_chars(g[2].data(), g[2].data() + g[2].size(), parsed);
            // from_chars reads ASCII digits only, so a counter written in other decimal digits
            // restarts at 1.
            counter = (ec == std::errc() && end == g[2].data() + g[2].size()) ? std::uint64_t{parsed} + 1 : 1;
            width = std::max<std::size_t>(g[2].size(), 5);
        }
    }

    for (;;) {
        std::string candidate = candidate_name(base, fmt::format("{:0{}}", counter, width));
        if (!reindex_common::metadata_readable(folder / candidate)) {
            SPDLOG_INFO("[Velmor] generate_unique_filename: {} -> {} ({})", stem, candidate,
                        incremented ? "incremented counter" : "appended counter");
            return folder / candidate;
        }
        if (++counter > 99999) break;
    }

    std::string fallback = candidate_name(base, reindex_common::uuid_simple());
    if (incremented) SPDLOG_WARN("[Velmor] generate_unique_filename: counter overflow, using UUID: {}", fallback);
    return folder / fallback;
}

}  // namespace velmor::server::routes::file

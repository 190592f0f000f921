/*
 * Turns the media references of assets into paths relative to the output folder, ready for
 * packing. The collectors walk each asset's fields and pass every URL, file name and subfolder to
 * one resolver, whose outcome is a path to insert, a warning to record or nothing. A missing file
 * costs only a warning, while a reference that lies outside the output folder or cannot be
 * interpreted throws and stops the collection. Paths and warnings build up in the caller's
 * containers, so what was gathered before a throw stays in them.
 */
#include "server/routes/project/export_media.hpp"

#include <system_error>

#include <boost/json.hpp>

#include "server/routes/project/bundle_common.hpp"
#include "server/routes/project/media_urls.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::project {

namespace storage = utils::storage;
using Outcome = MediaReferenceOutcome;

namespace {

bool is_blank(const std::optional<std::string>& s) { return !s || storage::trim_white_space(*s).empty(); }

// An error while probing, such as a denied directory, counts as absent, so the file is reported as
// missing instead of raising an exception.
bool file_present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

std::string missing_text(std::string_view label, const fs::path& shown) {
    return "导出时跳过缺失的本地媒体（" + std::string(label) + "）: " + storage::utf8_lossy(shown.native());
}

Outcome existing_or_skip(const fs::path& relative, const fs::path& output_dir, std::string_view label) {
    // The path is checked before it is joined to the output folder and looked up on disk.
    ensure_safe_output_relative_path(relative, label);
    if (file_present(output_dir / relative)) return Outcome::of(relative);
    return Outcome::skip(missing_text(label, relative));
}

Outcome from_name(std::string_view name, std::string_view subfolder, const fs::path& output_dir,
                  std::string_view label) {
    // Both parts are trimmed, and a blank subfolder leaves the name alone: " a.png " with "x"
    // gives x/a.png, with "  " it gives a.png.
    auto sub = storage::trim_white_space(subfolder);
    fs::path relative = sub.empty() ? fs::path(std::string(storage::trim_white_space(name)))
                                    : fs::path(std::string(sub)) / std::string(storage::trim_white_space(name));
    return existing_or_skip(relative, output_dir, label);
}

// The local path a local-file URL or a file URL names; none for other texts.
std::optional<fs::path> local_url_path(const std::string& t) {
    if (t.find("/velmor/local_file?") != std::string::npos) {
        // Once the text is recognised as a local-file URL, a missing or blank path gives none; the
        // file URL reading below is not tried.
        if (auto p = decode_query_param(t, "path"); p && !storage::trim_white_space(*p).empty()) return fs::path(*p);
        return std::nullopt;
    }
    if (t.starts_with("file://")) {
        std::string rest = t.substr(7);
        if (rest.starts_with("localhost/")) rest.erase(0, 9);
        if (!rest.starts_with("/")) return std::nullopt;
        if (auto decoded = percent_decode(rest, false)) return fs::path(*decoded);
    }
    return std::nullopt;
}

// An absolute path that may also be an older output-relative text with a leading "/": inside
// the output folder it is taken as is; otherwise the output-relative reading is tried before
// the path is called missing or outside.
Outcome from_absolute_text(const fs::path& path, const std::optional<std::string>& relative_reading,
                           const fs::path& output_dir, std::string_view label) {
    if (strip_path_prefix(path, output_dir)) return resolve_output_relative_path_from_absolute(path, output_dir, label);
    if (relative_reading) {
        fs::path rel(*relative_reading);
        ensure_safe_output_relative_path(rel, label);
        if (file_present(output_dir / rel)) return Outcome::of(rel);
    }
    // The path is known to lie outside the output folder here, so this call either skips it with a
    // warning or throws.
    return resolve_output_relative_path_from_absolute(path, output_dir, label);
}

// Warnings go through the bounded list, so a skip may leave no trace once that list is full or
// already has the same text.
void apply(Outcome outcome, media_files::ReferenceSet& paths, std::vector<std::string>& warnings) {
    switch (outcome.kind) {
        case Outcome::Kind::Path: paths.insert(std::move(outcome.path)); break;
        case Outcome::Kind::Skip: push_export_warning(warnings, std::move(outcome.warning)); break;
        case Outcome::Kind::Nothing: break;
    }
}

void collect_one(const std::optional<std::string>& url, const std::optional<std::string>& filename,
                 const std::optional<std::string>& subfolder, const fs::path& output_dir, const std::string& label,
                 media_files::ReferenceSet& paths, std::vector<std::string>& warnings) {
    apply(resolve_referenced_output_relative_path(url, filename, subfolder, output_dir, label), paths, warnings);
}

// The first key of `keys` that the entry has decides; it counts only as a non-blank string.
std::optional<std::string> history_value(const boost::json::object& o, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto it = o.find(key);
        if (it == o.end()) continue;
        if (!it->value().is_string()) return std::nullopt;
        std::string s(it->value().get_string());
        if (storage::trim_white_space(s).empty()) return std::nullopt;
        return s;
    }
    return std::nullopt;
}

}  // namespace

Outcome resolve_output_relative_path_from_absolute(const fs::path& path, const fs::path& output_dir,
                                                   std::string_view label) {
    // The status query comes before the folder test, so a path that cannot be queried is skipped
    // with a warning even when it points outside. Only a path that passes the query can reach the
    // throw below.
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return Outcome::skip(missing_text(label, path));
    if (auto rest = strip_path_prefix(path, output_dir)) {
        return Outcome::of(ensure_safe_output_relative_path(*rest, label));
    }
    throw AppError::bad_request("导出失败，" + std::string(label) + " 引用的本地媒体不在 output 目录内: " +
                                storage::utf8_lossy(path.native()));
}

// Tries the readings from most to least explicit, and the order decides ambiguous texts. A
// non-blank file name wins outright and the URL is not looked at; the subfolder argument matters
// only in that case. With both blank there is nothing to pack.
Outcome resolve_referenced_output_relative_path(const std::optional<std::string>& url,
                                                const std::optional<std::string>& filename,
                                                const std::optional<std::string>& subfolder,
                                                const fs::path& output_dir, std::string_view label) {
    if (!is_blank(filename)) return from_name(*filename, subfolder.value_or(""), output_dir, label);
    if (is_blank(url)) return Outcome::nothing();
    std::string t(storage::trim_white_space(*url));
    // This test precedes the local readings, so a passthrough URL that happens to contain "/view?"
    // is not taken for a local file.
    if (is_passthrough_media_url(t)) return Outcome::nothing();
    if (t.find("/view?") != std::string::npos) {
        // A view URL with no filename parameter at all falls through to the later readings, unlike
        // one whose name is blank.
        if (auto name = decode_query_param(t, "filename")) {
            // A view URL without a usable file name names no file.
            if (storage::trim_white_space(*name).empty()) return Outcome::nothing();
            return from_name(*name, decode_query_param(t, "subfolder").value_or(""), output_dir, label);
        }
    }
    if (auto local = local_url_path(t)) {
        // A path spelled out in a URL is meant as absolute, so no output-relative reading is
        // offered for it.
        if (local->is_absolute()) return from_absolute_text(*local, std::nullopt, output_dir, label);
        // If the path cannot be normalised, control falls through and the whole text is tried as a
        // path.
        if (auto r = normalize_relative_output_path(local->string())) return existing_or_skip(*r, output_dir, label);
    }
    auto relative = normalize_relative_output_path(t);
    // On POSIX "/output/a.png" is also an absolute path. The prefix marks it as output-relative,
    // so it goes straight to the relative reading instead of being tested as a file system path
    // first.
    bool legacy_output_prefix = t.starts_with("/output/") || t.starts_with("output/");
    // Whether a leading "/" makes a path absolute depends on the platform: "/images/a.png" enters
    // this branch on POSIX, but on Windows it has no drive and is read as relative below.
    if (relative && fs::path(t).is_absolute() && !legacy_output_prefix) {
        return from_absolute_text(fs::path(t), relative, output_dir, label);
    }
    if (relative) return existing_or_skip(*relative, output_dir, label);
    // Reached by absolute paths that have no relative reading, so only their place inside the
    // output folder can save them.
    if (fs::path(t).is_absolute()) return resolve_output_relative_path_from_absolute(fs::path(t), output_dir, label);
    throw AppError::bad_request("导出失败，" + std::string(label) + " 使用了无法打包的本地媒体引用: " + t);
}

void collect_asset_media_paths_for_asset(std::string_view label_prefix, const models::Asset& asset,
                                         const fs::path& output_dir, media_files::ReferenceSet& paths,
                                         std::vector<std::string>& warnings) {
    // The label names the asset in warnings and errors, falling back to the id when the name is
    // blank, as in "character:42".
    std::string label = std::string(label_prefix) + " 资产 " + asset.type + ":" +
                        (storage::trim_white_space(asset.name).empty() ? asset.id : asset.name);
    // The type selects which fields count: image fields on an audio asset are ignored, and so are
    // audio fields on other types. History below is read for both.
    if (asset.type == "audio") {
        collect_one(asset.audio_url, asset.audio_filename, asset.audio_subfolder, output_dir, label + " 的音频文件",
                    paths, warnings);
    } else {
        collect_one(asset.preview_url, asset.preview_filename, asset.preview_subfolder, output_dir,
                    label + " 的预览图", paths, warnings);
        if (asset.images) {
            for (std::size_t i = 0; i < asset.images->size(); ++i) {
                const auto& img = (*asset.images)[i];
                auto slot = storage::trim_white_space(img.slot);
                // A blank slot is shown by its position counted from 1, so the first image reads
                // as "1".
                std::string ending = slot.empty() ? std::to_string(i + 1) : std::string(slot);
                collect_one(img.url, img.filename, img.subfolder, output_dir, label + " 的图片槽位 " + ending, paths,
                            warnings);
            }
        }
        if (asset.reference_images) {
            for (std::size_t i = 0; i < asset.reference_images->size(); ++i) {
                const auto& img = (*asset.reference_images)[i];
                collect_one(img.url, img.filename, img.subfolder, output_dir,
                            label + " 的参考图 " + std::to_string(i + 1), paths, warnings);
            }
        }
    }
    if (asset.history) {
        for (std::size_t i = 0; i < asset.history->size(); ++i) {
            const auto* o = (*asset.history)[i].if_object();
            // Entries that are not objects are passed over but still counted, so the number in a
            // label matches the entry's place in the history.
            if (!o) continue;
            // Each of the three lookups picks its key independently, so a file name under
            // "filename" can be combined with a subfolder under "image_subfolder".
            collect_one(history_value(*o, {"url", "preview_url", "imageUrl", "image_url"}),
                        history_value(*o, {"filename", "preview_filename", "imageFilename", "image_filename"}),
                        history_value(*o, {"subfolder", "preview_subfolder", "imageSubfolder", "image_subfolder"}),
                        output_dir, label + " 的历史图 " + std::to_string(i + 1), paths, warnings);
        }
    }
}

void collect_asset_media_paths(std::string_view label_prefix, const workspace::WorkspaceAssetCollection& assets,
                               const fs::path& output_dir, media_files::ReferenceSet& paths,
                               std::vector<std::string>& warnings) {
    // The order matters for warnings: the list is capped, so characters and scenes can use up the
    // room before props and audio are reached.
    for (const auto* list : {&assets.character, &assets.scene, &assets.prop, &assets.audio}) {
        for (const auto& asset : *list) collect_asset_media_paths_for_asset(label_prefix, asset, output_dir, paths, warnings);
    }
}

}  // namespace velmor::server::routes::project

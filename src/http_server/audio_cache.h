#pragma once
// The audio cache: one WAV file per key under Documents/Tavtools/Cache/audio,
// two folder levels named by the key's first 4 and next 12 digits.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/result.h"
#include "http_server/app_access.h"
#include "http_server/reply.h"
#include "http_server/speech_request.h"

namespace tavori {

// text, then volume, speed, role, emotion_category, emotion_intensity, joined by "_".
[[nodiscard]] std::string cache_key_text(std::string_view text, const SpeechRequest& request);
// MD5 of the key text, 32 lower-case hex digits.
[[nodiscard]] std::string cache_key(std::string_view text, const SpeechRequest& request);
[[nodiscard]] std::filesystem::path cache_entry_path(const std::filesystem::path& base,
                                                     std::string_view key);

// The Documents folder, or the failure text; `create` makes it when missing (a cache hit
// needs no folder made: its entry is there).
[[nodiscard]] tl::expected<std::filesystem::path, std::string> audio_cache_dir(const AppAccess& app,
                                                                               bool create = true);

// Whether the path's attributes can be read (anything there counts).
[[nodiscard]] bool path_present(const std::filesystem::path& path);

// A present entry opened for sending; a folder or anything but a plain file in its place
// fails (Error.message os_error).
[[nodiscard]] Result<std::shared_ptr<FileBody>> open_cache_entry(
    const std::filesystem::path& entry);

// Writes a temporary file beside the entry, syncs it and renames it into place,
// so the entry is absent or complete, never partial or mixed. The entry's folder
// must exist. Temporaries that a crash left in that folder go first.
[[nodiscard]] Result<void> write_cache_entry(const std::filesystem::path& entry,
                                             std::string_view bytes);

// Removes our own temporaries (".<key>.wav.<uuid>.tmp", plain files) under `folder` that
// were last written before `older_than`; finished entries and other files stay.
// `recursive` walks the whole tree below.
void remove_stale_temporaries(const std::filesystem::path& folder,
                              std::filesystem::file_time_type older_than, bool recursive);

// The Content-Disposition value for a download name: "attachment; filename=" and the name
// as it stands when the name is ordinary; a name holding a quote, backslash, semicolon or
// comma goes in as a quoted string, with filename*=UTF-8''... beside it (RFC 6266).
// nullopt when no header value can carry it (a control character other than tab).
[[nodiscard]] std::optional<std::string> content_disposition(std::string_view filename);

// Status 200 WAV with the clip as the body, or with `file` (a hit) as the body.
[[nodiscard]] HttpReply audio_reply(std::string_view text, std::string_view key, std::string body);
[[nodiscard]] HttpReply audio_reply(std::string_view text, std::string_view key,
                                    std::shared_ptr<FileBody> file);

}  // namespace tavori

#pragma once
// The audio cache: one WAV file per key under Documents/Tavtools/Cache/audio,
// two folder levels named by the key's first 4 and next 12 digits.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http_server/app_handle.h"
#include "http_server/reply.h"
#include "http_server/speech_request.h"

namespace tavori {

// text, then volume, speed, role, emotion_category, emotion_intensity, joined by "_".
[[nodiscard]] std::string cache_key_text(std::string_view text, const SpeechRequest& request);
// MD5 of the key text, 32 lower-case hex digits.
[[nodiscard]] std::string cache_key(std::string_view text, const SpeechRequest& request);
[[nodiscard]] std::filesystem::path cache_entry_path(const std::filesystem::path& base,
                                                     std::string_view key);

// The Documents folder (created when missing), or the failure text.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> audio_cache_dir(
    const AppHandle& app);

// "<system message> (os error N)".
[[nodiscard]] std::string os_error_text(int error_number);
// The whole file; Error.message is os_error_text.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);
// Whether the path's attributes can be read (anything there counts).
[[nodiscard]] bool path_present(const std::filesystem::path& path);

// Writes a temporary file beside the entry, syncs it and renames it into place,
// so the entry is absent or complete, never partial or mixed. The entry's folder
// must exist.
[[nodiscard]] Status write_cache_entry(const std::filesystem::path& entry, std::string_view bytes);

// Status 200 WAV; Content-Disposition only when its value is a valid header value.
[[nodiscard]] HttpReply audio_reply(std::string_view text, std::string_view key, std::string body);

}  // namespace tavori

/*
 * Tests the audio cache helpers: the key text built from a speech request and the hashed key
 * derived from it, the directory path an entry is stored at, creating the cache directory under
 * the documents folder, entry writes racing on one file, and the HTTP reply that carries cached
 * audio. The two tests that touch the disk each make their own directory with temp_dir and remove
 * it at the end, so they share no files.
 */
#include "http_server/audio_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace tavori {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the template must be
// a mutable std::string whose data() is passed in.
fs::path temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "tavori-cache-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
}

// Names are compared exactly, so case matters, and the first match wins.
std::string header(const HttpReply& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    // A sentinel rather than an empty string, so a missing header is told apart from an empty one
    // in EXPECT_EQ.
    return "<absent>";
}

TEST(AudioCache, KeyText) {
    SpeechRequest r;
    // The fields are joined by underscores in the order text, volume, speed, role, emotion
    // category, intensity, and a default request gives 0_0_0_neutral_100.
    EXPECT_EQ(cache_key_text("你好", r), "你好_0_0_0_neutral_100");
    r.volume = -5;
    r.speed = 20;
    EXPECT_EQ(cache_key_text("你好", r), "你好_-5_20_0_neutral_100");
    // These pin the exact digests, so any change to the key text layout or to the hash changes
    // where entries are looked up.
    EXPECT_EQ(cache_key("你好", r), "4de314bb06059fbc062b5c232f06a04d");
    EXPECT_EQ(cache_key("你好", SpeechRequest{}), "77757667e1d6594367b3cadb5495a51f");
    r = SpeechRequest{};
    r.role = -1;
    r.emotion_category = "";
    r.emotion_intensity = 255;
    // Empty text and an empty category still keep their slots, so the separators stay: "" +
    // "_0_0_-1_" + "" + "_255".
    EXPECT_EQ(cache_key_text("", r), "_0_0_-1__255");
}

TEST(AudioCache, KeysSeparateEveryParameter) {
    auto with = [](auto set) {
        SpeechRequest r;
        set(r);
        return cache_key("t", r);
    };
    std::set<std::string> keys = {
        with([](SpeechRequest&) {}),
        with([](SpeechRequest& r) {
            // This pair and the next differ only in which field holds 1 and which holds 2, which
            // checks that the key is positional.
            r.volume = 1;
            r.speed = 2;
        }),
        with([](SpeechRequest& r) {
            r.volume = 2;
            r.speed = 1;
        }),
        with([](SpeechRequest& r) { r.role = 1; }),
        with([](SpeechRequest& r) { r.emotion_category = "sad"; }),
        with([](SpeechRequest& r) { r.emotion_intensity = 99; }),
    };
    // Six distinct keys from six requests means no two of them collide.
    EXPECT_EQ(keys.size(), 6u);
    // file and the session are not part of the key.
    SpeechRequest f;
    f.file = "x";
    EXPECT_EQ(cache_key("t", f), cache_key("t", SpeechRequest{}));
}

TEST(AudioCache, EntryLayout) {
    // A 32-character key made of 4 a's, then 12 b's, then 16 c's, so each part of the path is easy
    // to see.
    std::string key = std::string(4, 'a') + std::string(12, 'b') + std::string(16, 'c');
    // An entry lives at Tavtools/Cache/audio under the documents folder, then the key's first 4
    // characters, then its next 12, then the whole key with .wav.
    EXPECT_EQ(
        cache_entry_path("/docs", key),
        fs::path(
            "/docs/Tavtools/Cache/audio/aaaa/bbbbbbbbbbbb/aaaabbbbbbbbbbbbcccccccccccccccc.wav"));
}

TEST(AudioCache, DirCreatesDocumentsOrExplains) {
    auto root = temp_dir();
    AppAccess app;
    // Neither Docs nor deeper exists yet, so audio_cache_dir must create the missing parents.
    app.documents_dir = [&]() -> Result<fs::path> { return root / "Docs" / "deeper"; };
    auto dir = audio_cache_dir(app);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(fs::is_directory(*dir));

    app.documents_dir = []() -> Result<fs::path> { return fail("no home"); };
    // An error from documents_dir is passed through behind a fixed prefix.
    EXPECT_EQ(audio_cache_dir(app).error(), "获取缓存目录失败: no home");

    std::ofstream(root / "file") << "x";
    app.documents_dir = [&]() -> Result<fs::path> { return root / "file" / "Docs"; };
    // A regular file where a parent directory must be makes creation fail; the OS error is shown
    // with its number, behind a different prefix.
    EXPECT_EQ(audio_cache_dir(app).error(), "创建目录失败: Not a directory (os error 20)");
    fs::remove_all(root);
}

TEST(AudioCache, AtomicWritesLeaveOneCompleteEntry) {
    auto root = temp_dir();
    auto entry = root / "k.wav";
    const int writers = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            // Each of the 8 threads writes 300000 copies of its own letter to the same entry at
            // the same time.
            std::string bytes(300000, static_cast<char>('A' + i));
            EXPECT_TRUE(write_cache_entry(entry, bytes));
        });
    for (auto& t : threads) t.join();
    auto content = read_whole_file(entry);
    ASSERT_TRUE(content);
    ASSERT_EQ(content->size(), 300000u);
    // Every byte equal to the first means the file holds one whole write and never a mix of two.
    EXPECT_EQ(content->find_first_not_of((*content)[0]), std::string::npos);  // one writer's bytes
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator{}),
              1);  // no temp left

    // A folder in the entry's place: the rename fails and no temporary stays behind.
    fs::create_directories(root / "d.wav" / "x");
    EXPECT_FALSE(write_cache_entry(root / "d.wav", "bytes"));
    // Only k.wav and the d.wav folder remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator{}), 2);
    // Reading a directory as a file fails, and the message keeps the same "(os error N)" form.
    EXPECT_EQ(read_whole_file(root / "d.wav").error().message, "Is a directory (os error 21)");
    fs::remove_all(root);
}

TEST(AudioCache, ReplyHeaders) {
    auto r = audio_reply("你好", "k", "RIFF");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(header(r, "Content-Type"), "audio/wav; charset=utf-8");
    EXPECT_EQ(header(r, "Content-Disposition"), "attachment; filename=你好_k.wav");
    EXPECT_EQ(r.body, "RIFF");
    EXPECT_EQ(header(audio_reply("a\tb", "k", ""), "Content-Disposition"),
              "attachment; filename=a\tb_k.wav");
    // A name that would end the parameter goes quoted, with its UTF-8 form beside it.
    EXPECT_EQ(header(audio_reply("x\"; filename=\"evil.exe", "k", ""), "Content-Disposition"),
              "attachment; filename=\"x\\\"; filename=\\\"evil.exe_k.wav\"; "
              "filename*=UTF-8''x%22%3B%20filename%3D%22evil.exe_k.wav");
    EXPECT_EQ(content_disposition("a\\b,c"),
              "attachment; filename=\"a\\\\b,c\"; filename*=UTF-8''a%5Cb%2Cc");
    for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3),
                                                           "a\x7f", "a\x1f", "\x08"}) {
        auto reply = audio_reply(bad, "k", "x");
        EXPECT_EQ(header(reply, "Content-Disposition"), "<absent>") << bad;
        EXPECT_EQ(header(reply, "Content-Type"), "audio/wav; charset=utf-8");
        EXPECT_EQ(reply.body, "x");
    }
}

}  // namespace
}  // namespace tavori

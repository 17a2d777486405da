/*
 * Tests file helpers: os_error and os_failure build messages from the system error text plus "(os
 * error N)", replace_file writes a whole new file through a caller's fill or a given string, and
 * umasked applies the process umask. Each replace_file case runs in a fresh per-process temporary
 * folder that Folder deletes when it is made and again when it goes, and the umask is set to 022
 * for the cases so a mode above it shows it was not masked.
 */
#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;
using tavori::Error;
using tavori::Result;

namespace {

struct Folder {
    fs::path path = fs::temp_directory_path() / ("tavori-files-" + std::to_string(::getpid()));
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // Keeps the permission, setuid, setgid and sticky bits, and gives 0 when stat fails, as for a
    // missing file.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

size_t entries_in(const fs::path& dir) {
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(OsError, SystemTextWithTheNumber) {
    EXPECT_EQ(tavori::os_error(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(tavori::os_error("cannot read /x", EACCES),
              "cannot read /x: Permission denied (os error 13)");
    auto failure = tavori::os_failure("cannot write /y", EEXIST);
    EXPECT_EQ(failure.value().code, EEXIST);
    EXPECT_EQ(failure.value().message, "cannot write /y: File exists (os error 17)");
}

TEST(ReplaceFile, ReplacesWholeOrLeavesTheOldFile) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the target's content beforehand, if any
        tavori::ReplaceOptions options;
        bool fill_fails;
        const char* folder;  // below the test folder; the target's folder
        int error;           // 0 when the write succeeds
        std::optional<std::string> after;
        mode_t mode_after;
    };
    const Case cases[] = {
        {"new file", std::nullopt, {}, false, ".", 0, "new", 0600},
        {"over a file", "old", {.mode = 0644}, false, ".", 0, "new", 0644},
        {"mode as given, not under the umask", "old", {.mode = 0666}, false, ".", 0, "new", 0666},
        {"must not exist, absent",
         std::nullopt,
         {.must_not_exist = true},
         false,
         ".",
         0,
         "new",
         0600},
        {"must not exist, present",
         "old",
         {.must_not_exist = true},
         false,
         ".",
         EEXIST,
         "old",
         0600},
        {"the fill fails", "old", {.mode = 0644}, true, ".", EIO, "old", 0600},
        {"no folder", std::nullopt, {}, false, "absent", ENOENT, std::nullopt, 0},
    };
    const mode_t old_umask = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder root;
        const fs::path dir = root.path / c.folder;
        const fs::path target = dir / "target.json";
        if (c.before) {
            // The string overload creates the file with mode 0600, which the later cases keep
            // whenever the new write does not go through.
            ASSERT_TRUE(tavori::replace_file(target, *c.before));
            ASSERT_EQ(mode_of(target), 0600u);
        }
        std::optional<bool> close_on_exec;  // seen by the fill, when it runs
        Result<void> st = tavori::replace_file(
            target,
            [&](int fd) -> Result<void> {
                // Records whether the descriptor handed to the fill is marked close-on-exec.
                close_on_exec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
                if (c.fill_fails) return tl::unexpected(Error{EIO, "the disk failed"});
                return tavori::write_all(fd, "new");
            },
            c.options);
        if (c.error == 0) {
            EXPECT_TRUE(st) << st.error().message;
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().code, c.error);
        }
        // Comparing against false lets a case pass when the fill never ran; only a descriptor
        // without close-on-exec fails it.
        EXPECT_NE(close_on_exec, false);
        auto text = tavori::read_whole_file(target);
        // A failed read counts as no content, as in the case without a folder.
        EXPECT_EQ(text ? std::optional(*text) : std::nullopt, c.after);
        if (c.after) {
            EXPECT_EQ(mode_of(target), c.mode_after);
        }
        // No temporary stays behind, whatever happened.
        if (fs::exists(dir)) {
            // The folder holds just the target when it has content, so any leftover temporary
            // would push the count above 1.
            EXPECT_EQ(entries_in(dir), c.after ? 1u : 0u);
        }
    }
    ::umask(old_umask);
}

TEST(Umasked, AppliesTheProcessUmask) {
    // The umask is read once per process; the test runner starts with the usual 022 or 002.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Under 022 this is 0644; under 002 it is 0664.
    EXPECT_EQ(tavori::umasked(0666), 0666 & ~mask);
}

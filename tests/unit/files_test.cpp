// The file layer: folders, reads, writes with their permissions, and staged
// replacements that fail part-way.
#include "platform/files.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <optional>
#include <vector>

#include "temp_folder.h"

namespace lq::files {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder, root_, plus helpers that write, read and stat files
// without going through the call under test, except that get uses readFile.
class FilesTest : public ::testing::Test {
protected:
    // The hook is set outside this object, so one left in place would still run in the next test.
    // TearDown runs even when an ASSERT has ended the test body early.
    void TearDown() override { setStepHookForTesting(nullptr); }
    // The stream is a temporary, so it is flushed and closed by the end of the statement. Binary
    // mode keeps line ends as given on Windows.
    static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    // std::nullopt means the read failed, which keeps a missing file, or a folder in its place,
    // apart from an empty file.
    static std::optional<std::string> get(const fs::path& p) {
        std::string out;
        if (!readFile(p, out).ok()) return std::nullopt;
        return out;
    }
    // fs::perms::all covers only the 0777 bits, so set-user-id, set-group-id and sticky bits do
    // not show in the result.
    static unsigned mode(const fs::path& p) {
        return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all);
    }

    test::TempFolder root_{"lq-files-"};
};

TEST_F(FilesTest, MakeFoldersCreatesTheMissingOnesAndStopsAtAFile) {
    const fs::path deep = root_ / "a" / "b" / "c";
    ASSERT_TRUE(makeFolders(deep, 0700).ok());
    EXPECT_TRUE(fs::is_directory(deep));
    ASSERT_TRUE(makeFolders(deep, 0700).ok()) << "an existing folder is no error";
#ifndef _WIN32
    EXPECT_EQ(mode(root_ / "a"), 0700u);
    EXPECT_EQ(mode(deep), 0700u);
#endif

    put(root_ / "file", "x");
    // Tries the file itself as the last folder, then as a parent of one. Both must report
    // root_/file, not the deeper target asked for.
    for (const fs::path& target : {root_ / "file", root_ / "file" / "below"}) {
        SCOPED_TRACE(target.string());
        Status st = makeFolders(target, 0755);
        EXPECT_EQ(st.step, Step::MakeFolder);
        EXPECT_EQ(st.code, std::errc::not_a_directory);
        EXPECT_EQ(st.path, root_ / "file") << "the failure names what is in the way";
    }
}

TEST_F(FilesTest, ReadFileReadsRegularFilesOnly) {
    // The length is given because the text holds a NUL: built from the pointer alone, the string
    // would stop after "bin".
    const std::string bytes("bin\0ary\r\n", 9);
    put(root_ / "f", bytes);
    EXPECT_EQ(get(root_ / "f"), bytes);

    // Filled beforehand, so an output that was cleared by a failed read can be told from one left
    // alone.
    std::string out = "kept";
    Status missing = readFile(root_ / "none", out);
    EXPECT_EQ(missing.step, Step::Read);
    EXPECT_EQ(missing.code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.reason(), "No such file or directory");
    EXPECT_FALSE(readFile(root_, out).ok()) << "a folder";
    EXPECT_EQ(out, "kept") << "a failed read leaves the output alone";
}

TEST_F(FilesTest, WriteFileTruncatesAndSetsTheMode) {
    struct Case {
        const char* what;
        std::optional<unsigned> before;  // the mode of a file already there
        Mode mode;
        unsigned after;
    } cases[] = {
        {"new, exact", std::nullopt, exactly(0600), 0600},
        {"existing wider file is narrowed", 0666, exactly(0600), 0600},
        {"existing narrower file is widened", 0600, exactly(0644), 0644},
        {"new, less the umask", std::nullopt, lessUmask(0666), 0644},
        {"existing file keeps its mode", 0600, lessUmask(0666), 0600},
    };
#ifndef _WIN32
    // The umask belongs to the whole process. Fixing it at 022 makes the lessUmask result the same
    // for every user: 0666 less 022 is 0644.
    const mode_t oldMask = ::umask(022);
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = root_ / "w";
        fs::remove(p);
        if (c.before) {
            // Longer than "new", so a write that did not truncate would leave a tail for get to
            // find.
            put(p, "an older and much longer text");
            // Set explicitly because creation is subject to the umask: under 022 a file meant to
            // be 0666 would start as 0644.
            fs::permissions(p, static_cast<fs::perms>(*c.before));
        }
        // The second pass finds the file left by the first, so the mode must also survive a
        // rewrite.
        for (Sync sync : {Sync::No, Sync::ToDisk}) {
            ASSERT_TRUE(writeFile(p, "new", c.mode, sync).ok());
            EXPECT_EQ(get(p), "new");
        }
#ifndef _WIN32
        EXPECT_EQ(mode(p), c.after);
#endif
    }
#ifndef _WIN32
    ::umask(oldMask);
#endif

    Status st = writeFile(root_ / "none" / "w", "x", exactly(0600), Sync::No);
    EXPECT_EQ(st.step, Step::Open);
    EXPECT_EQ(st.path, root_ / "none" / "w");
    EXPECT_EQ(st.code, std::errc::no_such_file_or_directory);
}

// Each set replaces "a" (with bytes) and "b" (removed or with bytes) over an
// old pair; something in the way makes one step fail.
TEST_F(FilesTest, ReplaceStagedFailsWithoutTearingTheSet) {
    const fs::path a = root_ / "a", b = root_ / "b";
    struct Case {
        const char* what;
        bool removeB;
        fs::path blocker;  // a folder put in the way
        std::optional<Step> failsAt;
        // std::nullopt covers both a removed file and a blocking folder. A failed second step does
        // not undo the first: when b cannot be renamed, a already holds "new a".
        std::optional<std::string> aAfter, bAfter;
        // True only where b's rename fails: its new bytes then stay in the staged file.
        bool bStagedLeft;
    } cases[] = {
        {"all goes", false, {}, std::nullopt, "new a", "new b", false},
        {"all goes, b removed", true, {}, std::nullopt, "new a", std::nullopt, false},
        {"b cannot be staged", false, stagedPath(b), Step::Open, "old a", "old b", false},
        {"a cannot be renamed", false, a, Step::Rename, std::nullopt, "old b", false},
        {"b cannot be renamed", false, b, Step::Rename, "new a", std::nullopt, true},
        {"b cannot be removed", true, b, Step::Remove, "new a", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        root_.clear();
        put(a, "old a");
        put(b, "old b");
        if (!c.blocker.empty()) {
            fs::remove(c.blocker);
            // The folder is given content because an empty one could be removed, or on some
            // systems replaced, and the step would not fail.
            fs::create_directories(c.blocker / "inside");
        }
        const Staged set[] = {{a, "new a"}, {b, c.removeB ? std::nullopt : std::optional<std::string_view>("new b")}};
        Status st = replaceStaged(set);
        if (c.failsAt) {
            EXPECT_EQ(st.step, *c.failsAt);
            EXPECT_FALSE(st.ok());
        } else {
            EXPECT_TRUE(st.ok()) << st.reason();
        }
        EXPECT_EQ(get(a), c.aAfter);
        EXPECT_EQ(get(b), c.bAfter);
        EXPECT_FALSE(fs::exists(stagedPath(a)));
        // Here the blocking folder itself sits at b's staged path, so its presence says nothing
        // about a leftover file.
        if (c.blocker != stagedPath(b)) {
            EXPECT_EQ(fs::exists(stagedPath(b)), c.bStagedLeft);
        }
    }
}

// recordStep captures nothing and finds the running test's vector through this pointer, which must
// be set before the hook is installed.
std::vector<std::string>* seenSteps = nullptr;
void recordStep(std::string_view step, const fs::path& file) {
    seenSteps->push_back(std::string(step) + " " + file.filename().string());
}

TEST_F(FilesTest, ReplaceStagedWritesEverythingBeforeTheFirstRename) {
    std::vector<std::string> steps;
    seenSteps = &steps;
    setStepHookForTesting(recordStep);
    // The removal stands between two writes to show that it keeps its place among the renames. Its
    // file does not exist, and that is no error.
    const Staged set[] = {{root_ / "a", "1"}, {root_ / "gone", std::nullopt}, {root_ / "b", "2"}};
    ASSERT_TRUE(replaceStaged(set).ok());
    EXPECT_EQ(steps, (std::vector<std::string>{"write a.tmp", "write b.tmp", "rename a", "remove gone", "rename b"}));
}

TEST_F(FilesTest, PathTextIsUTF8) {
    const fs::path p = root_ / fs::path(u8"caf\u00e9 \u65e5\u672c");
    ASSERT_TRUE(writeFile(p, "x", exactly(0600), Sync::No).ok());
    const std::string text = pathText(p);
    // The last 12 bytes are "caf" (3), the accented e (2), a space (1) and two characters of 3
    // bytes each.
    EXPECT_EQ(text.substr(text.size() - 12), "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(get(p), "x");
}

#ifndef _WIN32
TEST_F(FilesTest, MakeOwnerOnlyNarrowsOnlyWhatIsWider) {
    const fs::path p = root_ / "key";
    struct Case {
        unsigned before;
        bool narrowed;
        unsigned after;
    } cases[] = {{0644, true, 0600}, {0604, true, 0600}, {0600, false, 0600}, {0400, false, 0400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        put(p, "k");
        fs::permissions(p, static_cast<fs::perms>(c.before));
        // Starts as the opposite of the expected value, so the check fails if makeOwnerOnly does
        // not set it. 0400 must stay as it is, not become 0600.
        bool narrowed = !c.narrowed;
        ASSERT_TRUE(makeOwnerOnly(p, narrowed).ok());
        EXPECT_EQ(narrowed, c.narrowed);
        EXPECT_EQ(mode(p), c.after);
        fs::remove(p);
    }
    bool narrowed = true;
    EXPECT_TRUE(makeOwnerOnly(root_ / "none", narrowed).ok());
    EXPECT_FALSE(narrowed);
}
#endif

}  // namespace
}  // namespace lq::files

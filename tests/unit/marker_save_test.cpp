// Saves under stress: concurrent changes, and a process killed in the middle
// of saving, at a random moment and at every step of a save.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "console_capture.h"
#include "json/json_read.h"
#include "marker/marker_store.h"
#include "platform/files.h"
#include "temp_folder.h"
#include "test_request.h"

namespace lq::marker {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const fs::path& p) {
    if (!fs::exists(p)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// State i of a cycle: a distinct config, and every third state has no image.
constexpr int kStates = 6;
MarkerConfig configOf(int i) { return MarkerConfig{1 + i / 8.0, static_cast<double>(i), -i * 0.5, i % 2 == 1}; }
bool hasImage(int i) { return i % 3 != 2; }
std::string imageOf(int i) {
    std::string s(300000 + i * 1000, static_cast<char>('A' + i));
    // A PNG signature first: uploads are taken only as pictures.
    s.replace(0, 16, std::string("\x89PNG\r\n\x1a\n", 8) + "state " + std::to_string(i) + ":");
    return s;
}

TEST(MarkerSave, ConcurrentChangesEndWithTheLatestStateOnDisk) {
    test::ConsoleCapture quiet;
    test::TempFolder root("lq-marker-save-");
    MarkerStore store(root / "marker");
    ASSERT_FALSE(loadMarkerStore(store));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 15; ++n) {
                int i = (t + n) % kStates;
                http::TestRequest req("POST", "/marker/config", {},
                                      "{\"scale\":" + json::formatNumber(configOf(i).scale) + "}");
                http::Response res;
                markerConfigHandler(store, req, res);
                ASSERT_EQ(res.status(), 200);
                http::TestRequest img(hasImage(i) ? "POST" : "DELETE", "/marker/image", {{"Content-Type", "image/png"}},
                                      imageOf(i));
                http::Response res2;
                markerImageHandler(store, img, res2);
                ASSERT_EQ(res2.status(), 200);
            }
        });
    }
    for (auto& t : threads) t.join();

    // Every change was followed by a save, so the last save to finish wrote
    // the final state, whichever thread made the last change.
    auto s = store.state();
    EXPECT_EQ(s.version, 2u + 4 * 15 * 2);
    auto image = store.image().bytes;
    EXPECT_EQ(readFile(store.folder() / "marker.json"), markerJSON(s.config, s.mime, image ? *image : ""));
    if (s.custom) {
        EXPECT_TRUE(readFile(store.folder() / "marker.bin") == *store.image().bytes);
    } else {
        EXPECT_FALSE(fs::exists(store.folder() / "marker.bin"));
    }
}

#ifndef _WIN32
std::string mimeOf(int i) { return hasImage(i) ? "image/png" : ""; }

void applyState(MarkerStore& store, int i) {
    if (hasImage(i)) store.setImage(imageOf(i), mimeOf(i));
    else store.clearImage();
    store.setConfig(configOf(i));
}

// The state a loaded store holds: one of the cycle's states whole, or -1
// for the defaults with no image, or -2 for anything else (a torn mix).
int loadedState(const fs::path& folder) {
    MarkerStore loaded(folder);
    if (loadMarkerStore(loaded)) return -2;
    auto s = loaded.state();
    auto img = loaded.image();
    for (int i = 0; i < kStates; ++i) {
        if (s.config == configOf(i) && s.custom == hasImage(i) && s.mime == mimeOf(i) &&
            (!s.custom || *img.bytes == imageOf(i)))
            return i;
    }
    return s.config == MarkerConfig{} && !s.custom && s.mime.empty() ? -1 : -2;
}

std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Never leave a forked child running, also when an assertion ends a round.
struct Reaper {
    pid_t pid;
    ~Reaper() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A child process saves states 0, 1, 2, ... in a loop and is killed at a
// random moment, in the middle of a write as likely as between two steps.
// The next load must find one state whole: the image, its type and the
// config of the same save.
TEST(MarkerSave, KilledInTheMiddleOfSavingLoadsOneWholeState) {
    test::ConsoleCapture out;
    test::TempFolder root("lq-marker-save-");
    const fs::path folder = root / "marker";
    {
        MarkerStore first(folder);
        ASSERT_FALSE(loadMarkerStore(first));
        applyState(first, 0);
        ASSERT_FALSE(saveMarkerStore(first));
    }
    std::mt19937 rng(12345);
    int stateCounts[kStates] = {};
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The child reports each finished save on a pipe; the parent waits for
        // a few, then kills it at a random moment of a later one.
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(progress[0]);
            MarkerStore store(folder);
            for (int n = 1;; ++n) {
                applyState(store, n % kStates);
                saveMarkerStore(store);
                char c = 1;
                (void)!write(progress[1], &c, 1);
            }
        }
        close(progress[1]);
        Reaper reaper{pid};
        const int saves = 1 + static_cast<int>(rng() % kStates);
        for (int k = 0; k < saves; ++k) {
            pollfd p{progress[0], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 60000), 1) << "child made no progress";
            char c;
            ASSERT_EQ(read(progress[0], &c, 1), 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
        kill(pid, SIGKILL);
        close(progress[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        reaper.pid = -1;
        ASSERT_TRUE(WIFSIGNALED(status));

        const int i = loadedState(folder);
        ASSERT_GE(i, 0) << "the load found no whole state";
        ++stateCounts[i];
        // The load left the pair in step: no staged files, and a second load
        // finds the same state.
        const std::vector<std::string> pair = {"marker.bin", "marker.json"}, record = {"marker.json"};
        EXPECT_EQ(folderNames(folder), hasImage(i) ? pair : record);
        EXPECT_EQ(loadedState(folder), i);
    }
    // The kills landed at different points of the cycle.
    int distinct = 0;
    for (int c : stateCounts) distinct += c > 0;
    EXPECT_GE(distinct, 2);
    for (const auto& l : out.lines()) EXPECT_EQ(l.find("default marker"), std::string::npos) << l;
}

// Kills a child at the n-th file step (a write just begun, a rename or a
// removal) of a save or load; see files::setStepHookForTesting.
int stepsLeft = 0;
void killAtStep(std::string_view, const fs::path&) {
    if (--stepsLeft == 0) raise(SIGKILL);
}

// Runs `work` in a child killed at its n-th file step; true when the kill
// came, false when the work ended first.
bool runKilledAtStep(int n, const std::function<void()>& work) {
    pid_t pid = fork();
    if (pid == 0) {
        test::ConsoleCapture quiet;  // the child ends by a kill or _exit, never by returning
        stepsLeft = n;
        files::setStepHookForTesting(killAtStep);
        work();
        _exit(0);
    }
    Reaper reaper{pid};
    int status = 0;
    waitpid(pid, &status, 0);
    reaper.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    return WIFSIGNALED(status);
}

void writeState(const fs::path& folder, int i) {
    fs::remove_all(folder);
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    if (i >= 0) {
        applyState(store, i);
        ASSERT_FALSE(saveMarkerStore(store));
    }
}

// Whether the two store files on disk are state i's pair (-1: neither file).
bool diskHolds(const fs::path& folder, int i) {
    const auto json = readFile(folder / "marker.json");
    const auto bin = readFile(folder / "marker.bin");
    if (i < 0) return !json && !bin;
    const std::string image = hasImage(i) ? imageOf(i) : "";
    return json == markerJSON(configOf(i), mimeOf(i), image) &&
           bin == (hasImage(i) ? std::optional(image) : std::nullopt);
}

void copyFolder(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

// Every step of a save is a point where a kill may land; after each, the next
// start has the old state or the new one. Where the kill fell between the two
// renames (the pair on disk is neither), the load completes the save. The load
// that repairs can itself be killed at any of its steps without harm.
TEST(MarkerSave, KilledAtEveryStepOfASaveLoadsTheOldOrTheNewState) {
    test::ConsoleCapture quiet;
    test::TempFolder root("lq-marker-save-");
    const fs::path folder = root / "marker";
    const fs::path left = root / "left-by-kill";
    struct Transition {
        int from, to;  // -1: nothing saved yet
    } transitions[] = {
        {-1, 0},  // a first save with an image
        {0, 1},   // another image and config
        {1, 2},   // the image cleared
        {2, 3},   // an image again
        {3, 3},   // the same state saved again
    };
    auto save = [&](int to) {
        MarkerStore store(folder);
        applyState(store, to);
        saveMarkerStore(store);
    };
    auto load = [&] {
        MarkerStore store(folder);
        loadMarkerStore(store);
    };
    for (auto [from, to] : transitions) {
        int torn = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE("from " + std::to_string(from) + " to " + std::to_string(to) + ", save killed at step " +
                         std::to_string(n));
            writeState(folder, from);
            const bool killed = runKilledAtStep(n, [&] { save(to); });
            copyFolder(folder, left);
            const bool mixed = !diskHolds(folder, from) && !diskHolds(folder, to);

            const int got = loadedState(folder);
            EXPECT_TRUE(got == from || got == to) << "the load gave " << got;
            if (mixed) {
                ++torn;
                EXPECT_EQ(got, to) << "a save interrupted between its renames is completed";
            }
            if (!killed) {
                EXPECT_EQ(got, to);
            }
            for (int m = 1;; ++m) {
                copyFolder(left, folder);
                if (!runKilledAtStep(m, load)) break;
                EXPECT_EQ(loadedState(folder), got) << "after a load killed at step " << m;
            }
            if (!killed) break;
        }
        if (from != to) {
            EXPECT_GE(torn, 1) << "no kill fell between the two renames";
        }
    }
}
#endif  // fork() and signals: the kill test runs on Linux only

}  // namespace
}  // namespace lq::marker

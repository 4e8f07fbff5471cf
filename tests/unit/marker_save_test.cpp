// Saves under stress: concurrent changes, and a process killed in the middle
// of saving.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "http/json_read.h"
#include "marker/marker_store.h"
#include "platform/console.h"

namespace lq::marker {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const fs::path& p) {
    if (!fs::exists(p)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path makeTempFolder() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() / ("lq-marker-save-" + std::to_string(rd()));
        if (fs::create_directory(p)) return p;
    }
    ADD_FAILURE() << "no free temporary folder name";
    return {};
}

// State i of a cycle: a distinct config, and every third state has no image.
constexpr int kStates = 6;
MarkerConfig configOf(int i) { return MarkerConfig{1 + i / 8.0, static_cast<double>(i), -i * 0.5, i % 2 == 1}; }
bool hasImage(int i) { return i % 3 != 2; }
std::string imageOf(int i) {
    std::string s(300000 + i * 1000, static_cast<char>('A' + i));
    s.replace(0, 8, "state " + std::to_string(i) + ":");
    return s;
}

TEST(MarkerSave, ConcurrentChangesEndWithTheLatestStateOnDisk) {
    console::setSinkForTesting([](std::string_view) {});
    const fs::path root = makeTempFolder();
    ASSERT_FALSE(root.empty());
    MarkerStore store(root / "marker");
    ASSERT_FALSE(loadMarkerStore(store));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 15; ++n) {
                int i = (t + n) % kStates;
                http::TestRequest req("POST", "/marker/config", {},
                                      "{\"scale\":" + json::formatNumber(configOf(i).Scale) + "}");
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
    EXPECT_EQ(readFile(store.folder() / "marker.json"), markerJSON(s.config, s.mime));
    if (s.custom) {
        EXPECT_TRUE(readFile(store.folder() / "marker.bin") == *store.image().bytes);
    } else {
        EXPECT_FALSE(fs::exists(store.folder() / "marker.bin"));
    }
    fs::remove_all(root);
    console::setSinkForTesting({});
}

#ifndef _WIN32
std::string mimeOf(int i) { return hasImage(i) ? "image/png" : ""; }

void applyState(MarkerStore& store, int i) {
    if (hasImage(i))
        store.setImage(imageOf(i), mimeOf(i));
    else
        store.clearImage();
    store.setConfig(configOf(i));
}

// A child process saves states 0, 1, 2, ... in a loop and is killed at a
// random moment. Each file must then be whole and belong to one state; the
// pair can only straddle the one save that was under way (the image is
// renamed into place just before "marker.json").
TEST(MarkerSave, KilledInTheMiddleOfSavingLeavesWholeFiles) {
    const fs::path root = makeTempFolder();
    ASSERT_FALSE(root.empty());
    const fs::path folder = root / "marker";
    {
        MarkerStore first(folder);
        ASSERT_FALSE(loadMarkerStore(first));
        applyState(first, 0);
        ASSERT_FALSE(saveMarkerStore(first));
    }
    std::mt19937 rng(12345);
    std::vector<std::string> jsonOf;
    for (int i = 0; i < kStates; ++i) jsonOf.push_back(markerJSON(configOf(i), mimeOf(i)));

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
        // Never leave the child running, also when an assertion ends the round.
        struct Reaper {
            pid_t pid;
            ~Reaper() {
                if (pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        } reaper{pid};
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

        auto json = readFile(folder / "marker.json");
        ASSERT_TRUE(json.has_value());
        int i = -1;
        for (int k = 0; k < kStates; ++k)
            if (*json == jsonOf[k]) i = k;
        ASSERT_GE(i, 0) << "marker.json is not any whole state:\n" << *json;
        ++stateCounts[i];

        const int next = (i + 1) % kStates;
        auto bin = readFile(folder / "marker.bin");
        if (!bin) {
            EXPECT_TRUE(!hasImage(i) || !hasImage(next)) << "image missing for state " << i;
        } else {
            bool matches = (hasImage(i) && *bin == imageOf(i)) || (hasImage(next) && *bin == imageOf(next));
            EXPECT_TRUE(matches) << "marker.bin (" << bin->size() << " bytes) is not whole or not from state " << i
                                 << " or " << next;
        }

        // Whatever is on disk loads as a usable store.
        MarkerStore loaded(folder);
        ASSERT_FALSE(loadMarkerStore(loaded));
        EXPECT_EQ(loaded.state().config, configOf(i));
    }
    // The kills landed at different points of the cycle.
    int distinct = 0;
    for (int c : stateCounts) distinct += c > 0;
    EXPECT_GE(distinct, 2);
    fs::remove_all(root);
}
#endif  // fork() and signals: the kill test runs on Linux only

}  // namespace
}  // namespace lq::marker

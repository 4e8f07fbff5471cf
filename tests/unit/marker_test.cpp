// The marker's record on disk: a first run, what a start loads from the files
// it finds (and what it moves aside or drops), a folder that cannot be made,
// and the files every change saves. The endpoints' replies are in
// marker_endpoints_test.cpp; saves under stress in marker_save_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "marker/marker_store.h"
#include "marker_fixture.h"

namespace lq::marker {
namespace {

namespace fs = std::filesystem;
using test::kJPEGStart;
using test::kPNGStart;
using test::kWebPStart;
using test::MarkerTest;

// The exact bytes a reset must leave in marker.json: two-space indentation, this key order and no
// line break at the end. It is compared as a whole string, so a change in spacing or order fails
// the test. The replies over HTTP use a compact form of the same values instead.
const std::string kDefaultJSON =
    "{\n  \"config\": {\n    \"scale\": 1,\n    \"offsetX\": 0,\n    \"offsetY\": 0,\n    \"flipH\": false\n  },\n"
    "  \"mime\": \"\"\n}";

// Binary mode keeps line breaks and byte order marks exactly as the test gives them on every
// platform, and trunc drops what an earlier file held. The folder must already exist, because
// opening a stream does not create one.
void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}
// A missing file gives nullopt rather than "", so comparing the result with a string fails for a
// file that is absent as well as for one with other content.
std::optional<std::string> readFile(const fs::path& p) {
    if (!fs::exists(p)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    // Stream buffer iterators copy raw characters, so white space survives, which formatted
    // reading would skip.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Windows has no file modes (access comes from the user's profile the
// data folder lives in), so there only the file's presence is checked.
void expectMode(const fs::path& p, [[maybe_unused]] unsigned want) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    // A failed ASSERT returns from this helper only; the test that called it goes on with its next
    // line.
    ASSERT_FALSE(ec) << p << ": " << ec.message();
    EXPECT_TRUE(fs::exists(st)) << p;
#ifndef _WIN32
    // The mask covers the set-id and sticky bits besides the nine access bits, so the mode must
    // match exactly and not merely include the wanted bits.
    EXPECT_EQ(static_cast<unsigned>(st.permissions() & fs::perms::mask), want) << p;
#endif
}

// ---- load ----

TEST_F(MarkerTest, FirstRunCreatesTheFolderAndKeepsTheDefaults) {
    MarkerStore store(folder);
    // The returned error tests false on success, so a folder that does not exist yet is a normal
    // start and not a failure.
    EXPECT_FALSE(loadMarkerStore(store));
    EXPECT_TRUE(fs::is_directory(folder));
    expectMode(folder, 0700u);
    // The owner-only mode has to hold on the level above too, not just on the folder that holds
    // the files.
    expectMode(folder.parent_path(), 0700u);
    // The version is already 2: a store starts at 1 and a successful load counts as one change,
    // even when there was nothing to read.
    EXPECT_EQ(stateBody(store),
              "{\"config\":{\"scale\":1,\"offsetX\":0,\"offsetY\":0,\"flipH\":false},\"custom\":false,\"mime\":\"\","
              "\"version\":2}\n");
}

// Each row sets up a folder with up to two files, loads it into a new store and compares the
// report, the state and the console with what the row expects. The rows do not depend on each
// other.
TEST_F(MarkerTest, LoadTable) {
    // kWebP needs its explicit length of 16: its size field holds zero bytes, and a conversion
    // from a plain literal would stop after the first 5 characters.
    const std::string kPNG("\x89PNG\r\n\x1a\n-png", 12), kJPEG = "\xFF\xD8\xFF-jpeg", kGIF = "GIF89a-gif",
                                                         kWebP("RIFF\x10\0\0\0WEBPVP8 ", 16);
    struct Case {
        const char* what;
        // For both files nullopt means that the file is not written at all, while "" would write
        // an empty one. The two cases differ for the loader's input and are tested separately for
        // the image.
        std::optional<std::string> json;
        std::optional<std::string> bin;
        MarkerConfig config;
        std::string mime;
        // Expected both as the state's custom flag and as the report's image flag; the two must
        // agree after a load.
        bool custom;
    };
    const MarkerConfig defaults;
    // Scale 0 is replaced by 1, but 9 and an offset of 999 come through unclamped. A recorded type
    // stands when the bytes show no known picture, as with "PNG" or "W". "GMI" has the same
    // three-byte length as "IMG", so only the digest tells them apart. 1e400 does not fit a
    // double, and that makes the whole record count as damaged.
    const Case cases[] = {
        {"saved state",
         "{\"config\":{\"scale\":1.5,\"offsetX\":-3,\"offsetY\":4.25,\"flipH\":true},\"mime\":\"image/png\"}",
         "PNG",
         {1.5, -3, 4.25, true},
         "image/png",
         true},
        {"scale 0 becomes 1",
         "{\"config\":{\"scale\":0},\"mime\":\"image/png\"}",
         "PNG",
         {1, 0, 0, false},
         "image/png",
         true},
        {"scale 9 stays", "{\"config\":{\"scale\":9,\"offsetX\":999}}", std::nullopt, {9, 999, 0, false}, "", false},
        {"only mime", "{\"mime\":\"image/webp\"}", "W", {1, 0, 0, false}, "image/webp", true},
        {"mime without image",
         "{\"config\":{\"scale\":2},\"mime\":\"image/png\"}",
         std::nullopt,
         {2, 0, 0, false},
         "",
         false},
        {"mime with empty image", "{\"mime\":\"image/png\"}", "", {1, 0, 0, false}, "", false},
        // An image without a recorded type takes the type its bytes show, or
        // is dropped: it is never served without one.
        {"image without json", std::nullopt, kPNG, defaults, "image/png", true},
        {"image without json, not a picture", std::nullopt, "IMG", defaults, "", false},
        {"invalid json, image kept", "{\"config\":", kJPEG, defaults, "image/jpeg", true},
        {"trailing garbage", "{\"config\":{\"scale\":2},\"mime\":\"a<b\"} x", kPNG, defaults, "image/png", true},
        {"BOM", "\xEF\xBB\xBF{\"config\":{\"scale\":2}}", kPNG, defaults, "image/png", true},
        {"config array discards the whole file", "{\"mime\":\"image/png\",\"config\":[]}", kGIF, defaults, "image/gif",
         true},
        {"mime number", "{\"config\":{\"scale\":2},\"mime\":5}", "IMG", defaults, "", false},
        // A record that names its image's length and digest pairs only with
        // that image; another one is dropped rather than served as this type.
        {"paired record", markerJSON({2, 0, 0, false}, "image/png", "IMG"), "IMG", {2, 0, 0, false}, "image/png", true},
        {"record of another image",
         markerJSON({2, 0, 0, false}, "image/png", "IMG"),
         kJPEG,
         {2, 0, 0, false},
         "",
         false},
        {"record of an image of the same length", markerJSON({}, "image/png", "IMG"), "GMI", defaults, "", false},
        // An older record may be out of step with its image; the bytes win.
        {"older record, other picture", "{\"mime\":\"image/png\"}", kJPEG, defaults, "image/jpeg", true},
        {"overflow", "{\"config\":{\"scale\":1e400}}", std::nullopt, defaults, "", false},
        {"mixed-case keys",
         "{\"Config\":{\"Scale\":2,\"OFFSETY\":-7},\"MIME\":\"x\"}",
         "IMG",
         {2, 0, -7, false},
         "x",
         true},
        {"null file", "null", std::nullopt, defaults, "", false},
        {"nulls", "{\"config\":null,\"mime\":null}", kWebP, defaults, "image/webp", true},
        {"white space after", "{\"config\":{\"flipH\":true}}\n\t ", std::nullopt, {1, 0, 0, true}, "", false},
        {"tiny offset kept",
         "{\"config\":{\"offsetX\":1e-7,\"offsetY\":1e21}}",
         std::nullopt,
         {1, 1e-7, 1e21, false},
         "",
         false},
    };
    // Files that are no record of ours; each is moved aside and named.
    const std::set<std::string> damaged = {"invalid json, image kept",
                                           "trailing garbage",
                                           "BOM",
                                           "config array discards the whole file",
                                           "mime number",
                                           "overflow"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from an empty folder keeps one row's image or marker.json.bad from deciding the
        // result of the next.
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (c.json) writeFile(folder / "marker.json", *c.json);
        if (c.bin) writeFile(folder / "marker.bin", *c.bin);
        MarkerStore store(folder);
        LoadReport report;
        // No row may return an error, not even those with damaged files: the load recovers by
        // itself and tells what it found through the report.
        ASSERT_FALSE(loadMarkerStore(store, &report));
        EXPECT_EQ(report.image, c.custom);
        // The settings count as loaded when a record was there and was accepted. The row whose
        // file is just null is accepted too, so it reports true although it yields the defaults.
        EXPECT_EQ(report.settings, c.json.has_value() && !damaged.count(c.what));
        auto s = store.state();
        EXPECT_EQ(s.config, c.config);
        EXPECT_EQ(s.mime, c.mime);
        EXPECT_EQ(s.custom, c.custom);
        EXPECT_EQ(s.version, 2u);
        if (c.custom) {
            // The bytes are dereferenced only in rows that expect an image, and they must equal
            // the file unchanged.
            EXPECT_EQ(*store.image().bytes, *c.bin);
        }
        // A damaged record and an image dropped at load are said on the
        // console; nothing else is.
        auto lines = takeLines();
        // The line about the record comes before the one about the image. It is erased once
        // checked, so that the check further down sees only what was said about the image. The
        // "mime number" row goes through both: its record is moved aside, and then "IMG" is
        // dropped for want of a type.
        if (damaged.count(c.what)) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], "[Marker] The saved settings file was damaged; it was moved to " +
                                    (folder / "marker.json.bad").string() + " and the default settings are used\n");
            lines.erase(lines.begin());
            // The moved file must hold the original bytes, so that nothing the user had saved is
            // lost, and the old name must be free again.
            EXPECT_EQ(readFile(folder / "marker.json.bad"), *c.json);
            EXPECT_FALSE(fs::exists(folder / "marker.json"));
        }
        // An image file of zero bytes is not reported: the row with an empty image expects no
        // custom image and no console line.
        if (c.bin && !c.bin->empty() && !c.custom) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("the default marker is used"), std::string::npos) << lines[0];
        } else {
            // The streamed lines[0] is evaluated only when the check fails, and then the vector is
            // not empty.
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
    }
}

TEST_F(MarkerTest, ADamagedRecordReplacesAnOlderBadOneAndNothingLoadedIsSaidSo) {
    fs::create_directories(folder);
    // The name for the damaged file is already taken, so moving the new one there has to overwrite
    // it.
    writeFile(folder / "marker.json.bad", "older damage");
    writeFile(folder / "marker.json", "{\"config\": {\"scale\": 2");  // cut short
    MarkerStore store(folder);
    LoadReport report;
    ASSERT_FALSE(loadMarkerStore(store, &report));
    // With no usable record and no marker.bin, both flags stay false although the load itself
    // succeeds.
    EXPECT_FALSE(report.settings);
    EXPECT_FALSE(report.image);
    EXPECT_EQ(readFile(folder / "marker.json.bad"), "{\"config\": {\"scale\": 2");
    EXPECT_EQ(store.state().config, MarkerConfig{});
}

TEST_F(MarkerTest, LoadedValuesAreWrittenInTheWireForm) {
    fs::create_directories(folder);
    writeFile(folder / "marker.json",
              "{\"config\":{\"offsetX\":1e-7,\"offsetY\":1e21,\"scale\":-0},\"mime\":\"a<b>&\\u2028\\b\"}");
    // Without an image the recorded type would be cleared at load. The single byte shows no known
    // picture type, so the odd type in the record is kept.
    writeFile(folder / "marker.bin", "x");
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    // -0 equals 0, so the scale becomes 1.
    EXPECT_EQ(stateBody(store),
              "{\"config\":{\"scale\":1,\"offsetX\":1e-7,\"offsetY\":1e+21,\"flipH\":false},\"custom\":true,"
              "\"mime\":\"a\\u003cb\\u003e\\u0026\\u2028\\b\",\"version\":2}\n");
}

TEST_F(MarkerTest, FolderThatCannotBeCreated) {
    // A regular file where a parent folder should be: fails even for root.
    writeFile(root / "data", "not a folder");
    MarkerStore store(folder);
    Error err = loadMarkerStore(store);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
    // A failed load does not count as a change, so the version stays at 1 and the first change
    // below makes it 2.
    EXPECT_EQ(store.state().version, 1u);

    // Every change still applies and answers, but says that it was not
    // saved and why: in the reply, in the state and on the console.
    const std::string why = "mkdir " + folder.string() + ": not a directory";
    // In JSON a Windows path's backslashes are escaped.
    std::string whyJSON;
    for (char c : why) {
        if (c == '\\') whyJSON += '\\';
        whyJSON += c;
    }
    // The tail follows the version number directly, hence the leading comma. A reply that was
    // saved ends right after the version instead.
    const std::string notSaved = ",\"saved\":false,\"saveError\":\"" + whyJSON + "\"}\n";
    const std::string lost = " for this run only: NOT saved, so it is lost when the program ends\n";
    // The status stays 200 because the change itself took effect in memory; only the body tells
    // that it was not saved.
    auto res = call(store, markerResetHandler, "POST");
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":2" + notSaved);
    // Two lines are expected in this order: the cause, prefixed with the operation that failed,
    // then the outcome.
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{"[Marker] reset: " + why + "\n", "[Marker] Reset to default" + lost}));
    EXPECT_NE(stateBody(store).find(",\"saveError\":\"" + whyJSON + "\",\"version\":2}"), std::string::npos)
        << stateBody(store);

    // The version grows with each applied change whether or not it reached the disk, so this one
    // answers 3.
    res = call(store, markerConfigHandler, "POST", {}, "{\"scale\":2}");
    EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":3" + notSaved);
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{"[Marker] save config: " + why + "\n", "[Marker] Settings changed" + lost}));
    EXPECT_EQ(store.state().config.scale, 2);

    res = call(store, markerImageHandler, "POST", {{"Content-Type", "image/png"}}, kPNGStart + "PNG");
    EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":4" + notSaved);
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{"[Marker] save image: " + why + "\n", "[Marker] Custom image updated" + lost}));

    // This raises the version to 5, which is why the next change answers 6.
    res = call(store, markerImageHandler, "DELETE");
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"[Marker] clear image: " + why + "\n",
                                                     "[Marker] Custom image cleared" + lost}));

    // Once the folder can be made, the next change saves the whole current
    // state, and the state stops reporting a failure.
    fs::remove(root / "data");
    // The scale is already 2, yet posting it again still counts as a change and triggers a save.
    res = call(store, markerConfigHandler, "POST", {}, "{\"scale\":2}");
    EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":6}\n");
    EXPECT_EQ(stateBody(store).find("saveError"), std::string::npos);
    EXPECT_EQ(readFile(folder / "marker.json"),
              "{\n  \"config\": {\n    \"scale\": 2,\n    \"offsetX\": 0,\n    \"offsetY\": 0,\n    \"flipH\": false\n"
              "  },\n  \"mime\": \"\"\n}");
}

// ---- save ----

TEST_F(MarkerTest, SavedFilesFollowEveryChange) {
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    const auto json = folder / "marker.json";
    const auto bin = folder / "marker.bin";

    call(store, markerConfigHandler, "POST", {}, "{\"scale\":0.5,\"offsetX\":-12.5,\"offsetY\":0.1,\"flipH\":true}");
    EXPECT_EQ(readFile(json),
              "{\n  \"config\": {\n    \"scale\": 0.5,\n    \"offsetX\": -12.5,\n    \"offsetY\": 0.1,\n"
              "    \"flipH\": true\n  },\n  \"mime\": \"\"\n}");
    // Settings alone must not create an image file.
    EXPECT_FALSE(fs::exists(bin));
    expectMode(json, 0600u);

    // The 1000 zero bytes and the line breaks in the signature show that the image is stored by
    // length and without any text conversion.
    const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, '\0');
    // The type is sent in mixed case with a parameter; the record must hold just the lower-case
    // image/png.
    call(store, markerImageHandler, "POST", {{"Content-Type", "Image/PNG; q=1"}}, image);
    EXPECT_EQ(readFile(bin), image);
    expectMode(bin, 0600u);
    EXPECT_NE(readFile(json)->find("\"mime\": \"image/png\""), std::string::npos);

    // Removing the image clears its type but leaves the settings, so the record returns to the
    // exact text it had before the upload.
    call(store, markerImageHandler, "DELETE");
    EXPECT_FALSE(fs::exists(bin));
    EXPECT_EQ(readFile(json),
              "{\n  \"config\": {\n    \"scale\": 0.5,\n    \"offsetX\": -12.5,\n    \"offsetY\": 0.1,\n"
              "    \"flipH\": true\n  },\n  \"mime\": \"\"\n}");

    // An image is put in place first so that the reset has both kinds of state to clear.
    call(store, markerImageHandler, "POST", {{"Content-Type", "image/webp"}}, kWebPStart);
    call(store, markerResetHandler, "POST");
    EXPECT_EQ(readFile(json), kDefaultJSON);
    EXPECT_FALSE(fs::exists(bin));
    // No temporary files are left behind.
    std::vector<std::string> names;
    // Directory order is unspecified, but the comparison needs no sorting because a single name is
    // expected.
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"marker.json"});

    // What was saved is what the next start loads (the version starts over).
    call(store, markerConfigHandler, "POST", {}, "{\"scale\":3,\"offsetY\":-201}");
    call(store, markerImageHandler, "POST", {{"Content-Type", "image/jpeg"}}, kJPEGStart + "JPEGDATA");
    // A second store on the same folder plays the part of the next start, while the first one is
    // kept for comparison.
    MarkerStore again(folder);
    ASSERT_FALSE(loadMarkerStore(again));
    auto a = again.state();
    auto b = store.state();
    EXPECT_EQ(a.config, b.config);
    EXPECT_EQ(a.mime, "image/jpeg");
    EXPECT_TRUE(a.custom);
    EXPECT_EQ(a.version, 2u);
}

TEST_F(MarkerTest, SaveReplacesALeftoverTemporaryFile) {
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    // At 5000 bytes the leftover is longer than the new record, so writing over it without cutting
    // it would leave z characters at the end.
    writeFile(folder / "marker.json.tmp", std::string(5000, 'z'));
    // If the old file were reused with its mode, these open permissions would end up on
    // marker.json in place of 0600.
    fs::permissions(folder / "marker.json.tmp", fs::perms::all);
    // The store is changed directly and not through a handler, so the save has to be asked for in
    // a separate call.
    store.setConfig({2, 1, 1, false});
    ASSERT_FALSE(saveMarkerStore(store));
    expectMode(folder / "marker.json", 0600u);
    EXPECT_EQ(readFile(folder / "marker.json"), markerJSON({2, 1, 1, false}, ""));
    EXPECT_FALSE(fs::exists(folder / "marker.json.tmp"));
}

}  // namespace
}  // namespace lq::marker

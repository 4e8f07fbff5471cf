#include "marker/marker_store.h"

#include <algorithm>
#include <optional>

#include "base/console.h"
#include "base/text.h"
#include "json/json_read.h"
#include "http/handler_replies.h"
#include "http/sniff.h"
#include "platform/digest.h"
#include "platform/files.h"

namespace lq::marker {
namespace {

const char* const kJSONFile = "marker.json";
const char* const kImageFile = "marker.bin";

std::vector<json::Field> configFields(MarkerConfig& c) {
    return {json::Field::numberField("scale", &c.scale), json::Field::numberField("offsetX", &c.offsetX),
            json::Field::numberField("offsetY", &c.offsetY), json::Field::boolField("flipH", &c.flipH)};
}

// The store's wording of a failed file step: "rename <file>: <reason>".
Error fileError(const files::Status& st) {
    std::string reason = st.reason();
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return Error(std::string(files::stepVerb(st.step)) + " " + files::pathText(st.path) + ": " + reason);
}

// Creates the store's folder and its missing parents, owner-only.
Error ensureFolder(const std::filesystem::path& dir) {
    files::Status st = files::makeFolders(dir, 0700);
    if (st.ok()) return Error();
    st.path = dir;  // the message names the store's folder, whichever part failed
    return fileError(st);
}

json::Object stateMembers(const MarkerStore::State& s) {
    json::Object members{{"config", toJSON(s.config)}, {"custom", s.custom}, {"mime", s.mime}, {"version", s.version}};
    // Only while saves fail, so the PC viewer can say that changes are not
    // kept; the phone reads none of it.
    if (!s.saveError.empty()) members.emplace_back("saveError", s.saveError);
    return members;
}

}  // namespace

json::Value toJSON(const MarkerConfig& c) {
    return json::Object{{"scale", c.scale}, {"offsetX", c.offsetX}, {"offsetY", c.offsetY}, {"flipH", c.flipH}};
}

MarkerConfig clampConfig(MarkerConfig c) {
    auto clamp = [](double& v, double lo, double hi) {
        if (v < lo) v = lo;
        else if (v > hi) v = hi;
    };
    clamp(c.scale, 0.4, 2.5);
    clamp(c.offsetX, -200, 200);
    clamp(c.offsetY, -200, 200);
    return c;
}

MarkerStore::State MarkerStore::state() const {
    std::shared_lock lock(mu_);
    return State{config_, mime_, image_ != nullptr, version_, saveError_};
}

std::shared_ptr<const std::string> MarkerStore::stateReplyBody() const {
    const State s = state();
    std::lock_guard lock(replyMu_);
    if (!reply_ || replyVersion_ != s.version || replySaveError_ != s.saveError) {
        reply_ = std::make_shared<const std::string>(json::write(json::sortedObject(stateMembers(s))) + "\n");
        replyVersion_ = s.version;
        replySaveError_ = s.saveError;
    }
    return reply_;
}

std::string MarkerStore::stateReplyWithImage(std::size_t inlineLimit,
                                             std::optional<std::uint64_t> unchangedFrom) const {
    State s;
    std::shared_ptr<const std::string> image;
    {
        std::shared_lock lock(mu_);
        s = State{config_, mime_, image_ != nullptr, version_, saveError_};
        image = image_;
    }
    json::Object members = stateMembers(s);
    // A larger image is fetched from /marker/image as before.
    if (image && image->size() <= inlineLimit && s.version != unchangedFrom)
        members.emplace_back("imageData", "data:" + s.mime + ";base64," + text::base64(*image));
    return json::write(json::sortedObject(std::move(members))) + "\n";
}

void MarkerStore::noteSave(const Error& err, std::uint64_t version) {
    {
        std::unique_lock lock(mu_);
        saveError_ = err ? err.message() : std::string();
        noted_ = std::max(noted_, version);
    }
    changed_.notify_all();
}

MarkerStore::Image MarkerStore::image() const {
    std::shared_lock lock(mu_);
    return Image{image_, mime_, version_};
}

std::uint64_t MarkerStore::setImage(std::string bytes, std::string mime) {
    auto image = std::make_shared<const std::string>(std::move(bytes));
    std::unique_lock lock(mu_);
    image_ = std::move(image);
    mime_ = std::move(mime);
    return raise(lock);
}

std::uint64_t MarkerStore::clearImage() {
    std::shared_ptr<const std::string> old;  // freed after the lock is released
    std::unique_lock lock(mu_);
    old = std::move(image_);
    mime_.clear();
    return raise(lock);
}

std::uint64_t MarkerStore::setConfig(const MarkerConfig& config) {
    std::unique_lock lock(mu_);
    config_ = config;
    return raise(lock);
}

std::uint64_t MarkerStore::reset() {
    std::shared_ptr<const std::string> old;
    std::unique_lock lock(mu_);
    old = std::move(image_);
    mime_.clear();
    config_ = MarkerConfig{};
    return raise(lock);
}

std::uint64_t MarkerStore::raise(std::unique_lock<std::shared_mutex>& lock) {
    const std::uint64_t v = ++version_;
    lock.unlock();
    changed_.notify_all();
    return v;
}

bool MarkerStore::waitOther(std::uint64_t after, std::chrono::milliseconds timeout) const {
    std::shared_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return closed_ || version_ != after; }) || version_ == after)
        return false;
    changed_.wait_for(lock, kSettleWait, [&] { return closed_ || noted_ >= version_; });
    return true;
}

void MarkerStore::close() {
    {
        std::unique_lock lock(mu_);
        closed_ = true;
    }
    changed_.notify_all();
}

std::string markerJSON(const MarkerConfig& config, const std::string& mime, std::string_view image) {
    json::Object record{{"config", toJSON(config)}, {"mime", mime}};
    // The image's length and digest tie the record to one "marker.bin", so a
    // load can tell a pair from two halves of different saves.
    if (!image.empty()) {
        record.emplace_back("imageLength", static_cast<double>(image.size()));
        record.emplace_back("imageSHA256", platform::sha256Hex(image));
    }
    return json::writePretty(record);
}

namespace {

// "marker.json" as decoded. Files written before the image members existed
// have neither; they still load, without the pairing check.
struct StoredRecord {
    MarkerConfig config{0, 0, 0, false};
    std::string mime;
    double imageLength = -1;
    std::string imageSHA256;

    bool namesImage() const { return imageLength >= 0 || !imageSHA256.empty(); }
};

bool decodeStored(std::string_view text, StoredRecord& out) {
    StoredRecord r;
    std::vector<json::Field> fields = {json::Field::objectField("config", configFields(r.config)),
                                       json::Field::stringField("mime", &r.mime),
                                       json::Field::numberField("imageLength", &r.imageLength),
                                       json::Field::stringField("imageSHA256", &r.imageSHA256)};
    if (!json::decodeRecord(text, json::Extent::WholeInput, fields).ok()) return false;
    out = std::move(r);
    return true;
}

// Whether `image` (null: no "marker.bin") is the image that a record names.
// A record without image members pairs only with no image and no type.
bool pairs(const StoredRecord& r, const std::string* image) {
    if (!r.namesImage()) return r.mime.empty() && (image == nullptr || image->empty());
    return image != nullptr && !image->empty() && static_cast<double>(image->size()) == r.imageLength &&
           platform::sha256Hex(*image) == r.imageSHA256;
}

const std::string* present(const std::optional<std::string>& file) { return file ? &*file : nullptr; }

std::optional<std::string> readOptional(const std::filesystem::path& file) {
    std::string bytes;
    if (!files::readFile(file, bytes).ok()) return std::nullopt;
    return bytes;
}

// A save stages both files whole before its first rename, so a kill at any
// point leaves either the old pair, or staged files that pair with each other
// or with the image already renamed into place. The latter are completed;
// anything else staged is discarded.
void finishInterruptedSave(const std::filesystem::path& dir) {
    const auto jsonTmp = files::stagedPath(dir / kJSONFile);
    const auto imageTmp = files::stagedPath(dir / kImageFile);
    const auto stagedText = readOptional(jsonTmp);
    const auto stagedImage = readOptional(imageTmp);
    if (!stagedText && !stagedImage) return;

    StoredRecord staged;
    bool completed = false;
    if (stagedText && decodeStored(*stagedText, staged)) {
        if (staged.namesImage() && pairs(staged, present(stagedImage))) {
            completed = files::replaceFile(imageTmp, dir / kImageFile).ok() &&
                        files::replaceFile(jsonTmp, dir / kJSONFile).ok();
        } else if (pairs(staged, present(readOptional(dir / kImageFile)))) {
            completed = files::replaceFile(jsonTmp, dir / kJSONFile).ok();
        }
    }
    files::removeFile(jsonTmp);
    files::removeFile(imageTmp);
    files::syncFolder(dir);
    console::line({completed ? "[Marker] Completed a marker save that was interrupted"
                             : "[Marker] Discarded a marker save that was interrupted"});
}

// The type to serve a loaded image with; empty when it cannot be shown. A
// record written with the image's digest keeps its type. An older record
// may be out of step with "marker.bin" (a save interrupted between its
// renames), so there the bytes decide when they are a known picture.
std::string loadedImageType(std::string_view image, const std::string& recorded, bool paired) {
    std::string_view sniffed = http::detectContentType(image);
    bool picture =
        sniffed == "image/png" || sniffed == "image/jpeg" || sniffed == "image/gif" || sniffed == "image/webp";
    if (paired && !recorded.empty()) return recorded;
    return picture ? std::string(sniffed) : recorded;
}

// A "marker.json" that is no longer a record of ours is kept for the user as
// "marker.json.bad" (the newest damaged one), so the defaults that replace
// it are not written over the only copy of what was there.
void setAsideDamaged(const std::filesystem::path& dir) {
    const auto bad = dir / (std::string(kJSONFile) + ".bad");
    if (files::Status st = files::replaceFile(dir / kJSONFile, bad); !st.ok()) {
        console::line({"[Marker] The saved settings file", files::pathText(dir / kJSONFile),
                       "is damaged and could not be moved aside (" + fileError(st).message() +
                           "); the default settings are used"});
        return;
    }
    console::line({"[Marker] The saved settings file was damaged; it was moved to", files::pathText(bad),
                   "and the default settings are used"});
}

}  // namespace

Error loadMarkerStore(MarkerStore& store, LoadReport* out) {
    const auto& dir = store.folder_;
    if (Error err = ensureFolder(dir)) return err;
    finishInterruptedSave(dir);

    LoadReport report;
    StoredRecord record;
    bool haveRecord = false;
    std::string text;
    if (files::Status st = files::readFile(dir / kJSONFile, text); !st.ok()) {
        if (st.code != std::errc::no_such_file_or_directory)
            console::line({"[Marker] The saved settings could not be read (" + fileError(st).message() +
                           "); the default settings are used"});
    } else if (decodeStored(text, record)) {
        haveRecord = true;
        report.settings = true;
        if (record.config.scale == 0) record.config.scale = 1;
        store.config_ = record.config;
        store.mime_ = record.mime;
    } else {
        setAsideDamaged(dir);
    }

    std::string image;
    store.image_.reset();
    if (!files::readFile(dir / kImageFile, image).ok() || image.empty()) {
        store.mime_.clear();
    } else if (haveRecord && record.namesImage() && !pairs(record, &image)) {
        // Not the image this record was saved with: fail closed to the
        // default marker rather than pair a picture with another's type.
        console::line({"[Marker] The saved image does not match marker.json; the default marker is used"});
        store.mime_.clear();
    } else {
        store.mime_ = loadedImageType(image, store.mime_, haveRecord && record.namesImage());
        if (store.mime_.empty()) {
            // Served without a type, the browser would have to guess.
            console::line(
                {"[Marker] The saved image is not a PNG, JPEG, GIF or WebP picture; the default marker is used"});
        } else {
            store.image_ = std::make_shared<const std::string>(std::move(image));
            report.image = true;
        }
    }
    store.noted_ = ++store.version_;
    if (out != nullptr) *out = report;
    return Error();
}

Error saveMarkerStore(MarkerStore& store) {
    std::lock_guard saving(store.saveMu_);

    std::shared_ptr<const std::string> image;
    std::string mime;
    MarkerConfig config;
    std::uint64_t version;
    {
        std::shared_lock lock(store.mu_);
        image = store.image_;
        mime = store.mime_;
        config = store.config_;
        version = store.version_;
    }
    // A save that ran after this caller's change already wrote this state.
    if (version == store.savedVersion_) return Error();

    const auto& dir = store.folder_;
    if (Error err = ensureFolder(dir)) return err;

    // Both files are staged whole and flushed before anything is renamed.
    // The image moves into place first (or the old one goes); the record,
    // which names the image's length and digest, follows. A kill in between
    // leaves a staged record that pairs with the new image, and the next load
    // completes the save. Beside a record without an image, a leftover
    // "marker.bin" would load as an image of the older format, so when it
    // cannot be removed the old pair stays instead.
    const std::string text = markerJSON(config, mime, image ? std::string_view(*image) : std::string_view());
    const files::Staged set[] = {
        {dir / kImageFile, image ? std::optional<std::string_view>(*image) : std::nullopt, files::exactly(0600)},
        {dir / kJSONFile, text, files::exactly(0600)},
    };
    if (files::Status st = files::replaceStaged(set); !st.ok()) return fileError(st);
    store.savedVersion_ = version;
    return Error();
}

namespace {

// The change reply; a change whose save failed says so and why, so that no
// one is told it was kept.
json::Value changeReply(std::uint64_t version, const Error& saveError) {
    json::Object reply{{"ok", true}, {"version", version}};
    if (saveError) {
        reply.emplace_back("saved", false);
        reply.emplace_back("saveError", saveError.message());
    }
    return reply;
}

// Saves after a change, prints the error line and what became of the change,
// and sends the change reply. `done` names the change ("Custom image
// updated"); a change without a line of its own passes "" and is named only
// when its save failed.
void finishChange(MarkerStore& store, std::uint64_t version, std::string_view errorTag, std::string_view done,
                  http::Response& res) {
    Error err = saveMarkerStore(store);
    store.noteSave(err, version);
    if (err) {
        console::line({errorTag, err.message()});
        console::line({"[Marker]", std::string(done.empty() ? "Settings changed" : done) +
                                       " for this run only: NOT saved, so it is lost when the program ends"});
    } else if (!done.empty()) {
        console::line({"[Marker]", done});
    }
    http::writeJSON(res, changeReply(version, err));
}

// The part before ';', trimmed, in lower case.
std::string normalisedType(std::string_view value) {
    return text::lowerASCII(text::trim(value.substr(0, value.find(';')), " \t\n\r\v\f"));
}

}  // namespace

void markerStateHandler(MarkerStore& store, http::Request&, http::Response& res) {
    http::writeJSONBody(res, store.stateReplyBody());
}

void markerStateHandler(MarkerStore& store, LongPolls& polls, http::Request& req, http::Response& res) {
    const auto after = LongPolls::after(req.queryValue("after"));
    if (after && store.state().version == *after) {
        auto place = polls.enter();
        if (!place) {
            res.setHeader("Retry-After", "1");
            http::writeTextError(res, 503, "too many waiting requests (at most " + std::to_string(polls.limit()) + ")");
            return;
        }
        store.waitOther(*after, polls.wait());
    }
    // The capture page asks for the image inline: a new custom image then
    // reaches it with the change, not one request later (and not again with
    // each quiet wait's answer).
    if (req.queryValue("image") == "inline")
        http::writeJSONBody(res,
                            std::make_shared<const std::string>(store.stateReplyWithImage(kInlineImageLimit, after)));
    else http::writeJSONBody(res, store.stateReplyBody());
}

void markerImageHandler(MarkerStore& store, http::Request& req, http::Response& res) {
    if (!http::checkMethod(req, res, {"GET", "POST", "DELETE"})) return;
    if (req.method == "GET") {
        auto img = store.image();
        if (!img.bytes) {
            res.setStatus(404);
            return;
        }
        res.setStatus(200);
        res.setHeader("Content-Type", img.mime);
        res.setHeader("Cache-Control", "no-store");
        res.setHeader("X-Marker-Version", std::to_string(img.version));
        // The stored image itself: a slow reader holds a reference, not a copy.
        res.setHeader("X-Content-Type-Options", "nosniff");
        res.setSharedBody(std::move(img.bytes));
        return;
    }
    if (req.method == "DELETE") {
        std::uint64_t v = store.clearImage();
        finishChange(store, v, "[Marker] clear image:", "Custom image cleared", res);
        return;
    }
    std::string type = normalisedType(req.header("Content-Type"));
    if (type != "image/png" && type != "image/webp" && type != "image/jpeg") {
        http::writeTextError(res, 415, "PNG/WebP/JPEG required");
        return;
    }
    // One byte beyond the limit tells an over-long body from one that fits.
    auto body = req.readBody(kImageLimit + 1);
    if (!body.ok || body.data.empty() || body.data.size() > kImageLimit) {
        http::writeTextError(res, 400, "bad image or over 8MB");
        return;
    }
    // The bytes decide: a file that is not one of the three kinds of picture
    // would show as nothing over every face.
    std::string_view sniffed = http::detectContentType(body.data);
    if (sniffed != "image/png" && sniffed != "image/webp" && sniffed != "image/jpeg") {
        http::writeTextError(res, 415, "PNG/WebP/JPEG required: the file's content is not a PNG, WebP or JPEG image");
        return;
    }
    std::uint64_t v = store.setImage(std::move(body.data), std::string(sniffed));
    finishChange(store, v, "[Marker] save image:", "Custom image updated", res);
}

void markerConfigHandler(MarkerStore& store, http::Request& req, http::Response& res) {
    if (!http::checkMethod(req, res, {"POST"})) return;
    auto body = req.readBody(kConfigLimit);
    MarkerConfig config{0, 0, 0, false};
    if (!body.ok || !json::decodeRecord(body.data, json::Extent::FirstValue, configFields(config)).ok()) {
        http::writeTextError(res, 400, "invalid config");
        return;
    }
    std::uint64_t v = store.setConfig(clampConfig(config));
    finishChange(store, v, "[Marker] save config:", "", res);
}

void markerResetHandler(MarkerStore& store, http::Request& req, http::Response& res) {
    if (!http::checkMethod(req, res, {"POST"})) return;
    std::uint64_t v = store.reset();
    finishChange(store, v, "[Marker] reset:", "Reset to default", res);
}

}  // namespace lq::marker

#include "marker/marker_store.h"

#include "http/json_read.h"
#include "http/reply.h"
#include "marker/marker_files.h"
#include "platform/console.h"

namespace lq::marker {
namespace {

const char* const kJSONFile = "marker.json";
const char* const kImageFile = "marker.bin";

std::vector<json::Field> configFields(MarkerConfig& c) {
    return {json::Field::numberField("scale", &c.Scale), json::Field::numberField("offsetX", &c.OffsetX),
            json::Field::numberField("offsetY", &c.OffsetY), json::Field::boolField("flipH", &c.FlipH)};
}

std::string tmpName(const char* name) { return std::string(name) + ".tmp"; }

}  // namespace

json::Value toJSON(const MarkerConfig& c) {
    return json::Object{{"scale", c.Scale}, {"offsetX", c.OffsetX}, {"offsetY", c.OffsetY}, {"flipH", c.FlipH}};
}

MarkerConfig clampConfig(MarkerConfig c) {
    auto clamp = [](double& v, double lo, double hi) {
        if (v < lo) v = lo;
        else if (v > hi) v = hi;
    };
    clamp(c.Scale, 0.4, 2.5);
    clamp(c.OffsetX, -200, 200);
    clamp(c.OffsetY, -200, 200);
    return c;
}

MarkerStore::State MarkerStore::state() const {
    std::shared_lock lock(mu_);
    return State{config_, mime_, image_ != nullptr, version_};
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
    return ++version_;
}

std::uint64_t MarkerStore::clearImage() {
    std::shared_ptr<const std::string> old;  // freed after the lock is released
    std::unique_lock lock(mu_);
    old = std::move(image_);
    mime_.clear();
    return ++version_;
}

std::uint64_t MarkerStore::setConfig(const MarkerConfig& config) {
    std::unique_lock lock(mu_);
    config_ = config;
    return ++version_;
}

std::uint64_t MarkerStore::reset() {
    std::shared_ptr<const std::string> old;
    std::unique_lock lock(mu_);
    old = std::move(image_);
    mime_.clear();
    config_ = MarkerConfig{};
    return ++version_;
}

std::string markerJSON(const MarkerConfig& config, const std::string& mime) {
    return json::writePretty(json::Object{{"config", toJSON(config)}, {"mime", mime}});
}

Error loadMarkerStore(MarkerStore& store) {
    if (Error err = files::ensureFolder(store.folder_)) return err;

    std::string text;
    if (files::readFile(store.folder_ / kJSONFile, text)) {
        // Decoded into scratch values and taken only when the whole file fits.
        MarkerConfig config{0, 0, 0, false};
        std::string mime;
        std::vector<json::Field> fields = {json::Field::objectField("config", configFields(config)),
                                           json::Field::stringField("mime", &mime)};
        if (!json::decodeRecord(text, json::Extent::WholeInput, fields)) {
            if (config.Scale == 0) config.Scale = 1;
            store.config_ = config;
            store.mime_ = std::move(mime);
        }
    }

    std::string image;
    if (files::readFile(store.folder_ / kImageFile, image) && !image.empty()) {
        store.image_ = std::make_shared<const std::string>(std::move(image));
    } else {
        store.image_.reset();
        store.mime_.clear();
    }
    ++store.version_;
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
    if (Error err = files::ensureFolder(dir)) return err;

    // Both files are written out in full before either is renamed into place,
    // so the two renames are all that can separate them. The image goes first:
    // until "marker.json" follows, the old description still names a type.
    const auto jsonTmp = dir / tmpName(kJSONFile);
    const auto imageTmp = dir / tmpName(kImageFile);
    auto cleanup = [&] {
        files::removeFile(jsonTmp);
        files::removeFile(imageTmp);
    };
    if (Error err = files::writeFlushed(jsonTmp, markerJSON(config, mime))) {
        cleanup();
        return err;
    }
    if (image) {
        if (Error err = files::writeFlushed(imageTmp, *image)) {
            cleanup();
            return err;
        }
        if (Error err = files::replaceFile(imageTmp, dir / kImageFile)) {
            cleanup();
            return err;
        }
    } else {
        // A missing file is fine; any other failure is disregarded as well.
        files::removeFile(dir / kImageFile);
    }
    if (Error err = files::replaceFile(jsonTmp, dir / kJSONFile)) {
        cleanup();
        return err;
    }
    files::syncFolder(dir);
    store.savedVersion_ = version;
    return Error();
}

namespace {

json::Value changeReply(std::uint64_t version) { return json::Object{{"ok", true}, {"version", version}}; }

// Saves after a change, prints the error line (if any) and the success line
// (if any), and sends the change reply.
void finishChange(MarkerStore& store, std::uint64_t version, std::string_view errorTag, std::string_view successLine,
                  http::Response& res) {
    if (Error err = saveMarkerStore(store)) console::line({errorTag, err.message()});
    if (!successLine.empty()) console::line({successLine});
    http::writeJSON(res, changeReply(version));
}

// The part before ';', trimmed, in lower case.
std::string normalisedType(std::string_view value) {
    value = value.substr(0, value.find(';'));
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!value.empty() && space(value.front())) value.remove_prefix(1);
    while (!value.empty() && space(value.back())) value.remove_suffix(1);
    std::string out(value);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

void markerStateHandler(MarkerStore& store, http::Request&, http::Response& res) {
    auto s = store.state();
    http::writeJSON(res, json::sortedObject({{"config", toJSON(s.config)},
                                             {"custom", s.custom},
                                             {"mime", s.mime},
                                             {"version", s.version}}));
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
        finishChange(store, v, "[Marker] clear image:", "[Marker] Custom image cleared", res);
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
    std::uint64_t v = store.setImage(std::move(body.data), std::move(type));
    finishChange(store, v, "[Marker] save image:", "[Marker] Custom image updated", res);
}

void markerConfigHandler(MarkerStore& store, http::Request& req, http::Response& res) {
    if (!http::checkMethod(req, res, {"POST"})) return;
    auto body = req.readBody(kConfigLimit);
    MarkerConfig config{0, 0, 0, false};
    if (!body.ok || json::decodeRecord(body.data, json::Extent::FirstValue, configFields(config))) {
        http::writeTextError(res, 400, "invalid config");
        return;
    }
    std::uint64_t v = store.setConfig(clampConfig(config));
    finishChange(store, v, "[Marker] save config:", "", res);
}

void markerResetHandler(MarkerStore& store, http::Request& req, http::Response& res) {
    if (!http::checkMethod(req, res, {"POST"})) return;
    std::uint64_t v = store.reset();
    finishChange(store, v, "[Marker] reset:", "[Marker] Reset to default", res);
}

}  // namespace lq::marker

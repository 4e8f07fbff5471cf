#pragma once
// The marker image, its placement settings and version, in memory and on disk.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/long_polls.h"
#include "json/json.h"
#include "http/message.h"

namespace lq::marker {

inline constexpr std::size_t kImageLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kConfigLimit = 32 * 1024;
// The largest image a state reply carries inline when asked to ("image=inline").
inline constexpr std::size_t kInlineImageLimit = 256 * 1024;

// Placement of the marker over a face.
struct MarkerConfig {
    double scale = 1;
    double offsetX = 0;
    double offsetY = 0;
    bool flipH = false;

    bool operator==(const MarkerConfig&) const = default;
};

// The JSON form: members in declared order, not sorted.
json::Value toJSON(const MarkerConfig& config);

// scale into [0.4, 2.5], offsets into [-200, 200], in that order.
MarkerConfig clampConfig(MarkerConfig config);

// What a load found.
struct LoadReport {
    bool settings = false;  // "marker.json" was read
    bool image = false;     // an image was loaded
};

// Image, MIME type, config and version under one reader-writer lock. Every
// change raises the version inside the lock and returns the new value.
class MarkerStore {
public:
    // `folder` is the store's folder on disk (the data folder's "marker").
    explicit MarkerStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
    const std::filesystem::path& folder() const { return folder_; }

    struct State {
        MarkerConfig config;
        std::string mime;
        bool custom = false;
        std::uint64_t version = 0;
        std::string saveError;  // why the last save failed; "" after one that worked
    };
    State state() const;
    // The state as the body of its JSON reply (with the final newline),
    // rendered once per version: the phone polls it.
    std::shared_ptr<const std::string> stateReplyBody() const;
    // The same reply with the image itself as "imageData" (a data: URL) when
    // there is one of at most `inlineLimit` bytes; state and image are read
    // together, so the image is the one the version names. A reply whose
    // version is still `unchangedFrom` (a wait that timed out) leaves the
    // image out: the asker already has it.
    std::string stateReplyWithImage(std::size_t inlineLimit, std::optional<std::uint64_t> unchangedFrom) const;

    struct Image {
        std::shared_ptr<const std::string> bytes;  // null when there is none
        std::string mime;
        std::uint64_t version = 0;
    };
    Image image() const;

    std::uint64_t setImage(std::string bytes, std::string mime);
    std::uint64_t clearImage();
    std::uint64_t setConfig(const MarkerConfig& config);
    std::uint64_t reset();

    // What the last save came to: the state reports it until a save works.
    // `version`: the change whose save this was (0: none in particular).
    void noteSave(const Error& err, std::uint64_t version = 0);

    // Waits until the version is other than `after` (a change, or a version
    // from before a restart) or `timeout` passes; returns whether it is. A
    // change is waited for until its save is noted too (at most kSettleWait
    // more), so that the state then says whether it was kept.
    bool waitOther(std::uint64_t after, std::chrono::milliseconds timeout) const;
    static constexpr std::chrono::milliseconds kSettleWait{2000};
    // Ends every wait, now and later (tests; the program ends them by ending).
    void close();

private:
    friend Error loadMarkerStore(MarkerStore& store, LoadReport* report);
    friend Error saveMarkerStore(MarkerStore& store);

    // Raises the version under `lock`, releases it and wakes the waits.
    std::uint64_t raise(std::unique_lock<std::shared_mutex>& lock);

    const std::filesystem::path folder_;

    mutable std::shared_mutex mu_;
    // The image is never changed in place, only replaced, so readers and the
    // save share it without copying it under the lock.
    std::shared_ptr<const std::string> image_;
    std::string mime_;
    MarkerConfig config_;
    std::uint64_t version_ = 1;
    std::string saveError_;
    // Told of every new version; the waits of long polls listen.
    mutable std::condition_variable_any changed_;
    bool closed_ = false;
    std::uint64_t noted_ = 1;  // the latest version whose save was noted

    mutable std::mutex replyMu_;
    mutable std::uint64_t replyVersion_ = 0;
    mutable std::string replySaveError_;
    mutable std::shared_ptr<const std::string> reply_;

    // Saves run one at a time; a save that finds the current version already
    // on disk has nothing left to do.
    std::mutex saveMu_;
    std::uint64_t savedVersion_ = 0;
};

// Creates the folder (0700), completes or discards a save that a kill
// interrupted, and loads "marker.json" and "marker.bin" into `store`, then
// raises the version once. A "marker.json" that is damaged is moved aside to
// "marker.json.bad" (replacing an older one) with a "[Marker]" line; an
// image that is not the one its record names, or that has no type and is no
// known picture, is dropped with a "[Marker]" line. Only a folder that cannot
// be created is an error; `report` (if given) learns what was loaded. Runs
// before the servers start.
Error loadMarkerStore(MarkerStore& store, LoadReport* report = nullptr);

// Writes the store's current state: "marker.json" always, "marker.bin" while
// there is an image (removed otherwise). Both are staged whole and then
// renamed into place, image first, so that a kill at any point leaves what
// the next load turns into the old or the new state.
Error saveMarkerStore(MarkerStore& store);

// The text of "marker.json" for a state. With an image, the record also names
// its length ("imageLength") and SHA-256 ("imageSHA256"), which pair it with
// "marker.bin"; without one it is the config and the type alone.
std::string markerJSON(const MarkerConfig& config, const std::string& mime, std::string_view image = {});

// Any method: the state reply. With "?after=VERSION" and the version still
// VERSION, the reply waits until it changes or `polls.wait()` passes (503
// with Retry-After when `polls` are all taken).
void markerStateHandler(MarkerStore& store, http::Request& req, http::Response& res);
void markerStateHandler(MarkerStore& store, LongPolls& polls, http::Request& req, http::Response& res);
void markerImageHandler(MarkerStore& store, http::Request& req, http::Response& res);
void markerConfigHandler(MarkerStore& store, http::Request& req, http::Response& res);
void markerResetHandler(MarkerStore& store, http::Request& req, http::Response& res);

}  // namespace lq::marker

#pragma once
// The marker image, its placement settings and version, in memory and on disk.
#include <filesystem>

#include "http/message.h"
#include "platform/error.h"

namespace lq::marker {

class MarkerStore {
public:
    // `folder` is the store's folder on disk (the data folder's "marker").
    explicit MarkerStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// Loads the saved marker into `store`; nothing saved yet is no error.
Error loadMarkerStore(MarkerStore& store);

void markerStateHandler(MarkerStore& store, http::Request& req, http::Response& res);
void markerImageHandler(MarkerStore& store, http::Request& req, http::Response& res);
void markerConfigHandler(MarkerStore& store, http::Request& req, http::Response& res);
void markerResetHandler(MarkerStore& store, http::Request& req, http::Response& res);

}  // namespace lq::marker

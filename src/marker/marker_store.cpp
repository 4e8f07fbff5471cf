#include "marker/marker_store.h"

#include "http/reply.h"

namespace lq::marker {

Error loadMarkerStore(MarkerStore&) { return Error(); }

void markerStateHandler(MarkerStore&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }
void markerImageHandler(MarkerStore&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }
void markerConfigHandler(MarkerStore&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }
void markerResetHandler(MarkerStore&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }

}  // namespace lq::marker

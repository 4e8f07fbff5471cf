// Marker settings as posted by any client: an accepted body leaves a finite
// placement inside its limits, a refused one leaves the marker as it was.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "http/message.h"
#include "marker/marker_store.h"
#include "test_request.h"

using namespace lq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A folder that cannot be created: the save fails at once and the fuzzer
    // never touches the disk.
    marker::MarkerStore store("/proc/lanternquill-fuzz/marker");
    marker::MarkerConfig before{1.5, 10, -20, true};
    store.setConfig(before);

    http::TestRequest req("POST", "/marker/config", {}, std::string(reinterpret_cast<const char*>(data), size));
    http::Response res;
    marker::markerConfigHandler(store, req, res);
    const auto c = store.state().config;
    if (res.status() == 200) {
        FUZZ_CHECK(std::isfinite(c.scale) && c.scale >= 0.4 && c.scale <= 2.5);
        FUZZ_CHECK(std::isfinite(c.offsetX) && c.offsetX >= -200 && c.offsetX <= 200);
        FUZZ_CHECK(std::isfinite(c.offsetY) && c.offsetY >= -200 && c.offsetY <= 200);
    } else {
        FUZZ_CHECK(res.status() == 400);
        FUZZ_CHECK(c == before);
    }
    return 0;
}

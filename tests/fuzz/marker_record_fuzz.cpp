// Stored marker files as a crash, an older program or an edit may leave them:
// loading never fails for their content, and a custom image is only ever
// loaded whole, with a picture type, and byte for byte as stored.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "marker/marker_store.h"

using namespace lq;
namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const fs::path dir = [] {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path d = base / ("lanternquill-fuzz-" + std::to_string(::getpid())) / "marker";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void put(const fs::path& file, const std::string& bytes, bool present) {
    std::error_code ec;
    fs::remove(file, ec);
    if (!present) return;
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string record = in.ConsumeRandomLengthString(2048);
    const std::string stagedRecord = in.ConsumeRandomLengthString(512);
    const bool hasStagedRecord = in.ConsumeBool();
    const bool hasImage = in.ConsumeBool();
    const std::string image = in.ConsumeRemainingBytesAsString();

    const fs::path& dir = folder();
    put(dir / "marker.json", record, true);
    put(dir / "marker.json.tmp", stagedRecord, hasStagedRecord);
    put(dir / "marker.bin", image, hasImage);
    put(dir / "marker.bin.tmp", image, false);

    marker::MarkerStore store(dir);
    FUZZ_CHECK(!loadMarkerStore(store));
    const auto state = store.state();
    const auto loaded = store.image();
    FUZZ_CHECK(state.custom == (loaded.bytes != nullptr));
    if (state.custom) {
        FUZZ_CHECK(!state.mime.empty() && state.mime == loaded.mime);
        // Whatever the repair did, the image served is the one on disk now.
        std::ifstream f(dir / "marker.bin", std::ios::binary);
        std::string onDisk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        FUZZ_CHECK(*loaded.bytes == onDisk && !onDisk.empty());
    }
    return 0;
}

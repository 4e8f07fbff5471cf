// PEM text and DER bytes as the certificate files may hold them after a crash
// or an edit: parsing never crashes or leaks, and whatever block is found
// survives a round trip through the encoder.
#include <cstdint>
#include <string>
#include <string_view>

#include "certs/authority.h"
#include "fuzz_check.h"

using namespace lq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    // The bytes as DER straight away.
    (void)certs::parseCertificate(in);
    (void)certs::parseRSAPrivateKey(in);

    auto block = certs::pemFirstBlock(in);
    if (!block.ok()) return 0;
    const std::string& der = block.value;
    (void)certs::parseCertificate(der);
    (void)certs::parseRSAPrivateKey(der);

    auto again = certs::pemFirstBlock(certs::pemEncode("CERTIFICATE", der));
    FUZZ_CHECK(again.ok() && again.value == der);
    return 0;
}

#pragma once
// Fetches one file over HTTPS into the asset cache: the body goes to
// "<cache file>.tmp" and is renamed over the cache file only when it arrived
// whole, so a cache file never exists in part.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lq::vision {

// A download ends when nothing arrives for kStallTimeout (connecting
// included); kDownloadTimeout only bounds one that trickles on for ever.
inline constexpr std::chrono::seconds kStallTimeout{15};
inline constexpr std::chrono::milliseconds kDownloadTimeout{600'000};
inline constexpr int kMaxRedirects = 10;

// How downloads talk to the source hosts.
struct HttpClient {
    // Covers everything: connecting, every redirect, the headers and the
    // whole body.
    std::chrono::milliseconds timeout = kDownloadTimeout;
    // No byte for this long ends the download (whole seconds).
    std::chrono::seconds stallTimeout = kStallTimeout;
    // Empty: the host certificate is checked against the system's trusted
    // roots. Tests point this at their own CA file, which is then the only
    // root trusted. Verification itself is never switched off.
    std::filesystem::path caFileForTesting;
};

// What is known of a whole body once it has arrived.
inline constexpr std::size_t kHeadSize = 512;
struct BodyFacts {
    std::string_view head;  // its first kHeadSize bytes, or all of it when shorter
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hexadecimal
};
// Says why a body cannot be the file asked for; "" when it can.
using BodyCheck = std::function<std::string(const BodyFacts& body)>;
// Told the bytes received so far and the announced size (-1: not known).
using Progress = std::function<void(std::uint64_t received, std::int64_t total)>;

// GETs `url` with `client` (redirects followed, to HTTPS addresses only;
// proxy from the environment) and stores the body as `cacheFile`. A 2xx body
// that `check` refuses is not stored: the error names the URL and the
// check's reason. Returns an empty error on success.
Error download(const HttpClient& client, const std::string& url, const std::filesystem::path& cacheFile,
               const BodyCheck& check = {}, const Progress& progress = {});

// The proxy for a request to `url`, from HTTPS_PROXY/https_proxy (https URLs)
// or HTTP_PROXY/http_proxy (http URLs), upper case first; "" for none.
std::string proxyForURL(std::string_view url);
// NO_PROXY, else no_proxy ("" when neither is set).
std::string noProxyList();

}  // namespace lq::vision

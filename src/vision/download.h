#pragma once
// Fetches one file over HTTPS into the asset cache: the body goes to
// "<cache file>.tmp" and is renamed over the cache file only when it arrived
// whole, so a cache file never exists in part.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lq::vision {

inline constexpr std::chrono::milliseconds kDownloadTimeout{120'000};
inline constexpr int kMaxRedirects = 10;

// How downloads talk to the source hosts.
struct HttpClient {
    // Covers everything: connecting, every redirect, the headers and the
    // whole body.
    std::chrono::milliseconds timeout = kDownloadTimeout;
    // Empty: the host certificate is checked against the system's trusted
    // roots. Tests point this at their own CA file, which is then the only
    // root trusted. Verification itself is never switched off.
    std::filesystem::path caFileForTesting;
};

// Says why a body that starts with `head` (its first kHeadSize bytes, or all
// of it when shorter) cannot be the file asked for; "" when it can.
inline constexpr std::size_t kHeadSize = 512;
using BodyCheck = std::function<std::string(std::string_view head)>;

// GETs `url` with `client` (redirects followed, proxy from the environment)
// and stores the body as `cacheFile`. A 2xx body that `check` refuses is
// not stored: the error names the URL and the check's reason. Returns an
// empty error on success.
Error download(const HttpClient& client, const std::string& url, const std::filesystem::path& cacheFile,
               const BodyCheck& check = {});

// The proxy for a request to `url`, from HTTPS_PROXY/https_proxy (https URLs)
// or HTTP_PROXY/http_proxy (http URLs), upper case first; "" for none.
std::string proxyForURL(std::string_view url);
// NO_PROXY, else no_proxy ("" when neither is set).
std::string noProxyList();


}  // namespace lq::vision

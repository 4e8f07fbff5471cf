#include "vision/download.h"

#include "http/message.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "platform/digest.h"
#include "platform/files.h"

namespace lq::vision {
namespace fs = std::filesystem;
namespace {

using files::pathText;

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// The first of the names that is set to a non-empty value.
std::string envAny(const char* upper, const char* lower) {
    std::string v = envValue(upper);
    if (v.empty()) v = envValue(lower);
    return v;
}

void initCurlOnce() {
    // curl_global_init is not safe to race; a function-local static is.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

// The wording of a failed file step of a download.
Error fileError(const files::Status& st, const fs::path& from = {}) {
    const std::string path = pathText(st.path);
    switch (st.step) {
        case files::Step::MakeFolder:
            if (st.code == std::errc::not_a_directory) return Error("creating folder " + path + ": not a folder");
            return Error("creating folder " + path + ": " + st.reason());
        case files::Step::Open: return Error("creating " + path + ": " + st.reason());
        case files::Step::Close: return Error("closing " + path + ": " + st.reason());
        case files::Step::Rename: return Error("renaming " + pathText(from) + " to " + path + ": " + st.reason());
        default: return Error("writing " + path + ": " + st.reason());
    }
}

// The staged file the body is copied into, "<cache file>.tmp". It is opened
// with the first bytes of the body, and removed again unless it was moved
// into place.
class TempFile {
public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    ~TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool isOpen() const { return file_.isOpen(); }

    // Creates it (truncating an old one), mode 0666 less the umask.
    Error create() {
        if (files::Status st = file_.open(path_, files::lessUmask(0666)); !st.ok()) return fileError(st);
        created_ = true;
        return {};
    }

    Error write(const char* data, size_t n) {
        if (files::Status st = file_.write(std::string_view(data, n)); !st.ok()) return fileError(st);
        return {};
    }

    // Flushes to the disk before closing: the file is about to become the
    // cache file, which is never checked again, so it must not be left short
    // by a crash right after the rename.
    Error close() {
        if (files::Status st = file_.close(files::Sync::ToDisk); !st.ok()) return fileError(st);
        return {};
    }

    // Closes and deletes the file if this object created it.
    void closeAndRemove() {
        file_.close(files::Sync::No);
        if (!created_) return;
        files::removeFile(path_);
        created_ = false;
    }

private:
    fs::path path_;
    files::Writer file_;
    bool created_ = false;
};

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request/response exchange (one hop) saw.
struct Hop {
    int status = 0;
    std::string reason;
    bool hasLocation = false;
    bool headersComplete = false;

    TempFile* file = nullptr;
    Error fileError;
    std::string head;  // the body's first kHeadSize bytes
    std::uint64_t size = 0;
    std::shared_ptr<platform::Sha256> digest = std::make_shared<platform::Sha256>();
    const Progress* progress = nullptr;
    CURL* handle = nullptr;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    line = text::trimRight(line, "\r\n");

    if (text::startsWithNoCase(line, "http/")) {
        // A new status line: an interim 1xx reply or the final one.
        *hop =
            Hop{0,          {}, false, false, hop->file, {}, {}, 0, std::make_shared<platform::Sha256>(), hop->progress,
                hop->handle};
        size_t sp = line.find(' ');
        if (sp == std::string_view::npos) return n;
        std::string_view rest = line.substr(sp + 1);
        int code = 0;
        size_t i = 0;
        while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
        hop->status = i == 3 ? code : 0;
        hop->reason = std::string(text::trim(rest.substr(i)));
    } else if (line.empty()) {
        if (hop->status >= 200) hop->headersComplete = true;
    } else if (text::startsWithNoCase(line, "location:")) {
        hop->hasLocation = true;
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t n = size * count;
    // Bodies of redirects and error replies are not wanted: stop reading.
    if (hop->status < 200 || hop->status > 299 || hop->file == nullptr) return 0;
    if (!hop->file->isOpen()) {
        hop->fileError = hop->file->create();
        if (!hop->fileError.ok()) return 0;
    }
    hop->fileError = hop->file->write(data, n);
    if (!hop->fileError.ok()) return 0;
    if (hop->head.size() < kHeadSize) hop->head.append(data, std::min(n, kHeadSize - hop->head.size()));
    hop->digest->update(std::string_view(data, n));
    hop->size += n;
    if (hop->progress != nullptr && *hop->progress) {
        curl_off_t total = -1;
        curl_easy_getinfo(hop->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        (*hop->progress)(hop->size, static_cast<std::int64_t>(total));
    }
    return n;
}

std::string schemeOf(std::string_view url) {
    size_t colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    return text::lowerASCII(url.substr(0, colon));
}

struct EasyHandle {
    CURL* h = curl_easy_init();
    ~EasyHandle() {
        if (h) curl_easy_cleanup(h);
    }
};

}  // namespace

std::string proxyForURL(std::string_view url) {
    std::string scheme = schemeOf(url);
    if (scheme == "https") return envAny("HTTPS_PROXY", "https_proxy");
    if (scheme == "http") return envAny("HTTP_PROXY", "http_proxy");
    return {};
}

std::string noProxyList() { return envAny("NO_PROXY", "no_proxy"); }

Error download(const HttpClient& client, const std::string& url, const fs::path& cacheFile, const BodyCheck& check,
               const Progress& progress) {
    if (files::Status st = files::makeFolders(cacheFile.parent_path(), 0755); !st.ok()) return fileError(st);

    initCurlOnce();
    EasyHandle easy;
    if (easy.h == nullptr) return Error("GET " + url + ": cannot start the HTTP client");
    CURL* h = easy.h;

    const fs::path tmpPath = files::stagedPath(cacheFile);
    TempFile tmp(tmpPath);

    const auto deadline = std::chrono::steady_clock::now() + client.timeout;
    const std::string caFile = pathText(client.caFileForTesting);
    std::string current = url;

    for (int redirects = 0;; ++redirects) {
        std::string scheme = schemeOf(current);
        if (scheme != "https" && scheme != "http")
            return Error("GET " + current + ": unsupported protocol scheme \"" + scheme + "\"");

        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Error("GET " + current + ": timed out after " + std::to_string(client.timeout.count()) + " ms");

        Hop hop;
        hop.file = &tmp;
        hop.progress = &progress;
        hop.handle = h;
        char errbuf[CURL_ERROR_SIZE] = {};
        std::string proxy = proxyForURL(current);
        std::string noProxy = noProxyList();

        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, so each hop gets its own proxy
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // A network that swallows packets ends the download after the stall
        // time, not after the whole timeout: while connecting (the proxy's
        // tunnel and the TLS handshake included) and while receiving.
        const long stall = static_cast<long>(client.stallTimeout.count());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(stall * 1000L, static_cast<long>(left.count())));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!caFile.empty()) {
            curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        // Set explicitly (an empty value means none), so the environment is
        // read by the rules above and not by libcurl's own, which ignores
        // an upper-case HTTP_PROXY.
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // the proxy's own "200" is not the reply
        curl_easy_setopt(h, CURLOPT_USERAGENT, "Lanternquill/13");
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);

        const auto started = std::chrono::steady_clock::now();
        CURLcode rc = curl_easy_perform(h);
        std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (rc == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() - started < left)
            cause = "nothing arrived for " + std::to_string(client.stallTimeout.count()) + " s (" + cause + ")";

        if (!hop.headersComplete) {
            if (rc == CURLE_OK) cause = "no response";
            return Error("GET " + current + ": " + cause);
        }

        if (isRedirect(hop.status) && hop.hasLocation) {
            char* next = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
            if (next == nullptr) return Error("GET " + current + ": redirect without a usable Location");
            // Plain HTTP could be changed on the way, and what arrives here
            // ends up as code in the page that holds the camera.
            if (schemeOf(next) != "https")
                return Error("GET " + current + ": redirect to " + std::string(next) +
                             " refused: only HTTPS addresses are followed");
            if (redirects + 1 > kMaxRedirects)
                return Error("GET " + std::string(next) + ": stopped after " + std::to_string(kMaxRedirects) +
                             " redirects");
            current = next;
            continue;
        }

        if (hop.status < 200 || hop.status > 299) {
            std::string reason = hop.reason.empty() ? std::string(http::reasonPhrase(hop.status)) : hop.reason;
            std::string text = "HTTP " + std::to_string(hop.status);
            if (!reason.empty()) text += " " + reason;
            return Error(text);
        }

        // A 2xx reply: its body is in the temporary file, whole or not.
        if (hop.fileError) {
            tmp.closeAndRemove();
            return hop.fileError;
        }
        if (rc != CURLE_OK) {
            tmp.closeAndRemove();
            return Error("GET " + current + ": reading the body: " + cause);
        }
        if (check) {
            if (std::string problem = check(BodyFacts{hop.head, hop.size, hop.digest->hex()}); !problem.empty()) {
                tmp.closeAndRemove();
                return Error("GET " + current + ": " + problem);
            }
        }
        if (!tmp.isOpen()) {  // an empty body never reached the write callback
            if (Error err = tmp.create()) return err;
        }
        if (Error err = tmp.close()) {
            tmp.closeAndRemove();
            return err;
        }
        if (files::Status st = files::replaceFile(tmpPath, cacheFile); !st.ok()) return fileError(st, tmpPath);
        return {};
    }
}

}  // namespace lq::vision

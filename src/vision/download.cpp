#include "vision/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lq::vision {
namespace fs = std::filesystem;
namespace {

std::string pathText(const fs::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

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

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

void initCurlOnce() {
    // curl_global_init is not safe to race; a function-local static is.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

// Creates `dir` and any missing parents with mode 0755 (before the umask).
Error makeFolders(const fs::path& dir) {
#ifdef _WIN32
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error("creating folder " + pathText(dir) + ": " + ec.message());
    if (!fs::is_directory(dir, ec)) return Error("creating folder " + pathText(dir) + ": not a folder");
    return {};
#else
    fs::path cur;
    for (const auto& part : dir) {
        cur /= part;
        if (cur == cur.root_path()) continue;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return Error("creating folder " + pathText(cur) + ": " + errnoText(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Error("creating folder " + pathText(dir) + ": " + errnoText(errno));
    if (!S_ISDIR(st.st_mode)) return Error("creating folder " + pathText(dir) + ": not a folder");
    return {};
#endif
}

// The temporary file the body is copied into.
class TempFile {
public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    ~TempFile() {
        if (fd_ >= 0) closeFile();
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const fs::path& path() const { return path_; }
    bool isOpen() const { return fd_ >= 0; }

    // Creates it (truncating an old one) for reading and writing, mode 0666.
    Error create() {
#ifdef _WIN32
        fd_ = ::_wopen(path_.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
#endif
        if (fd_ < 0) return Error("creating " + pathText(path_) + ": " + errnoText(errno));
        created_ = true;
        return {};
    }

    Error write(const char* data, size_t n) {
        while (n > 0) {
#ifdef _WIN32
            int chunk = static_cast<int>(std::min<size_t>(n, 1u << 30));
            int w = ::_write(fd_, data, static_cast<unsigned>(chunk));
#else
            ssize_t w = ::write(fd_, data, n);
            if (w < 0 && errno == EINTR) continue;
#endif
            if (w < 0) return Error("writing " + pathText(path_) + ": " + errnoText(errno));
            data += w;
            n -= static_cast<size_t>(w);
        }
        return {};
    }

    // Flushes to the disk before closing: the file is about to become the
    // cache file, which is never checked again, so it must not be left short
    // by a crash right after the rename.
    Error close() {
        Error err;
#ifdef _WIN32
        if (::_commit(fd_) != 0) err = Error("writing " + pathText(path_) + ": " + errnoText(errno));
#else
        if (::fsync(fd_) != 0) err = Error("writing " + pathText(path_) + ": " + errnoText(errno));
#endif
        if (!closeFile() && !err) err = Error("closing " + pathText(path_) + ": " + errnoText(errno));
        return err;
    }

    // Closes and deletes the file if this object created it.
    void closeAndRemove() {
        if (fd_ >= 0) closeFile();
        if (!created_) return;
        std::error_code ec;
        fs::remove(path_, ec);
        created_ = false;
    }

private:
    bool closeFile() {
#ifdef _WIN32
        int rc = ::_close(fd_);
#else
        int rc = ::close(fd_);
#endif
        fd_ = -1;
        return rc == 0;
    }

    fs::path path_;
    int fd_ = -1;
    bool created_ = false;
};

Error renameOver(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
        return Error("renaming " + pathText(from) + " to " + pathText(to) + ": " + ec.message());
    }
#else
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Error("renaming " + pathText(from) + " to " + pathText(to) + ": " + errnoText(errno));
#endif
    return {};
}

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
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (startsWithNoCase(line, "http/")) {
        // A new status line: an interim 1xx reply or the final one.
        *hop = Hop{0, {}, false, false, hop->file, {}, {}};
        size_t sp = line.find(' ');
        if (sp == std::string_view::npos) return n;
        std::string_view rest = line.substr(sp + 1);
        int code = 0;
        size_t i = 0;
        while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
        hop->status = i == 3 ? code : 0;
        rest.remove_prefix(i);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
        hop->reason = std::string(rest);
    } else if (line.empty()) {
        if (hop->status >= 200) hop->headersComplete = true;
    } else if (startsWithNoCase(line, "location:")) {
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
        if ((hop->fileError = hop->file->create())) return 0;
    }
    if ((hop->fileError = hop->file->write(data, n))) return 0;
    if (hop->head.size() < kHeadSize) hop->head.append(data, std::min(n, kHeadSize - hop->head.size()));
    return n;
}

std::string schemeOf(std::string_view url) {
    size_t colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string s(url.substr(0, colon));
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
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

Error download(const HttpClient& client, const std::string& url, const fs::path& cacheFile, const BodyCheck& check) {
    if (Error err = makeFolders(cacheFile.parent_path())) return err;

    initCurlOnce();
    EasyHandle easy;
    if (easy.h == nullptr) return Error("GET " + url + ": cannot start the HTTP client");
    CURL* h = easy.h;

    fs::path tmpPath = cacheFile;
    tmpPath += ".tmp";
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

        CURLcode rc = curl_easy_perform(h);
        std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

        if (!hop.headersComplete) {
            if (rc == CURLE_OK) cause = "no response";
            return Error("GET " + current + ": " + cause);
        }

        if (isRedirect(hop.status) && hop.hasLocation) {
            char* next = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
            if (next == nullptr)
                return Error("GET " + current + ": redirect without a usable Location");
            if (redirects + 1 > kMaxRedirects)
                return Error("GET " + std::string(next) + ": stopped after " + std::to_string(kMaxRedirects) +
                             " redirects");
            current = next;
            continue;
        }

        if (hop.status < 200 || hop.status > 299) {
            std::string reason = hop.reason.empty() ? std::string(standardReason(hop.status)) : hop.reason;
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
            if (std::string problem = check(hop.head); !problem.empty()) {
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
        return renameOver(tmpPath, cacheFile);
    }
}

std::string_view standardReason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

}  // namespace lq::vision

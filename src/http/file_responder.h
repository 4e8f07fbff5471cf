#pragma once
// Serves file contents with byte ranges (single and multipart), conditional
// requests (304/412) and HEAD. Shared by the embedded capture page and the
// vision asset cache.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "http/embedded.h"
#include "http/message.h"

namespace lq::http {

using FileTime = std::chrono::system_clock::time_point;

// Content type by file-name extension ("" when the extension is unknown).
std::string_view contentTypeForName(std::string_view name);

// Answers with `data` as the content of a file called `name`. A Content-Type
// already set on `res` is kept; otherwise it comes from the name (or is
// sniffed). `modTime` empty means no modification time (no Last-Modified).
// The body is sent from `data` itself, not a copy: it must outlive the reply
// (embedded files live as long as the program).
void serveContent(const Request& req, Response& res, std::string_view name, std::string_view data,
                  std::optional<FileTime> modTime);

// Answers with a file on disk, decided from its size and modification time
// and read only for the bytes the reply carries, in pieces while it is sent
// (a file that shrinks meanwhile ends the connection): 404 "404 page not found" when it does not
// exist, 403 "403 Forbidden" when it can't be opened for lack of rights, 500
// "500 Internal Server Error" for other failures.
void serveDiskFile(const Request& req, Response& res, const std::filesystem::path& file);

// The catch-all over an embedded folder: "/" is its index.html, ".../index.html"
// redirects to "./", a file named with a trailing slash redirects to
// "../name", an unknown name is 404 "404 page not found".
void serveEmbeddedFolder(const Request& req, Response& res, std::span<const EmbeddedFile> table);

}  // namespace lq::http

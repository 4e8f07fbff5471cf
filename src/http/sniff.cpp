/*
 * Guesses a MIME type from the first 512 bytes of the data: markup is tried past leading
 * whitespace, then binary signatures at offset 0, and last a scan for control bytes. The first
 * match wins.
 */
#include "http/sniff.h"

#include <cctype>

namespace lq::http {
namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool startsWithCI(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
    if (data.size() > 512) data = data.substr(0, 512);
    size_t ws = 0;
    while (ws < data.size() && isWS(static_cast<unsigned char>(data[ws]))) ++ws;
    std::string_view t = data.substr(ws);
    static const char* html[] = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    for (const char* tag : html) {
        std::string_view p(tag);
        // A space or ">" must follow, so "<B" does not match "<BODY>", nor does data that ends
        // with the tag name.
        if (startsWithCI(t, p) && t.size() > p.size() && (t[p.size()] == ' ' || t[p.size()] == '>'))
            return "text/html; charset=utf-8";
    }
    if (t.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
    auto at0 = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
    if (at0("%PDF-")) return "application/pdf";
    if (at0(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (at0("\xFF\xD8\xFF")) return "image/jpeg";
    if (at0("GIF87a") || at0("GIF89a")) return "image/gif";
    // Bytes 4 to 7, the RIFF size, vary and are skipped.
    if (data.size() >= 14 && at0("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
    // The explicit length keeps the leading NUL; without it the view would be empty and match
    // everything.
    if (at0(std::string_view("\0asm", 4))) return "application/wasm";
    if (at0("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
    // Tab, LF, FF, CR, ESC and bytes from 0x80 up pass, so UTF-8 and empty input count as text.
    for (unsigned char c : t) {
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace lq::http

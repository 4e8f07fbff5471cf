#pragma once
// The reply forms that every handler shares (the bytes on the wire are
// reply_writer.h's).
#include <initializer_list>
#include <memory>
#include <string_view>

#include "json/json.h"
#include "http/message.h"

namespace lq::http {

// Status 200, Content-Type "application/json; charset=utf-8", Cache-Control
// "no-store", body the compact JSON text and one newline.
void writeJSON(Response& res, const json::Value& value);
// The same reply with a body already rendered (the JSON text and its final
// newline), shared rather than copied.
void writeJSONBody(Response& res, std::shared_ptr<const std::string> body);

// Status `status`, body `message` + "\n", Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff".
void writeTextError(Response& res, int status, std::string_view message);

// Compares the method exactly (letter case included). Returns true when it is
// one of `allowed`; otherwise answers 405 with an empty body and returns false.
bool checkMethod(const Request& req, Response& res, std::initializer_list<std::string_view> allowed);

}  // namespace lq::http

// Serving the embedded page files: content types, byte ranges (one range or a multipart body),
// the index redirect and the file serving's own error answers.
#pragma once

#include "lobby/body.h"

#include <string_view>

namespace lobby {

// The text of a 404 answer, the gate's and the file serving's alike.
inline constexpr std::string_view notFoundText = "404 page not found\n";

// The Content-Type of a file by its extension (in any case); application/octet-stream for an
// extension not listed.
std::string_view contentType(std::string_view name);

// The answer to a GET or HEAD of the page file `name` (a name without slashes; empty names
// index.html). res is begun with the security headers; its body is the whole file, a range of
// it, or the ranges as multipart/byteranges, with Content-Length set. The body of a HEAD
// answer is the caller's to leave out.
response serveFile(response res, const request& req, std::string_view name);

// An error answer of the file serving: plain text, without Cache-Control.
response fileError(response res, http::status status, std::string_view text);

} // namespace lobby

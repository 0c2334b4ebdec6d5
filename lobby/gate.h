// The request gate: host, token-folder, method, origin, command-header and body-length tests in
// front of the embedded page files, the commands and the keep-alive.
#pragma once

#include "lobby/body.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lobby {

struct lobby;

// Built by lobby::handler; holds only values fixed before the server starts.
class gate {
  public:
    gate(std::string address, std::string token, lobby& l);

    // The answer to one request head, by the gate's tests in their order. Content-Length is
    // set (except on 204); for HEAD the body is left out. Keep-alive is the server's business.
    response answer(const request& req) const;

    // Whether the request passes the host and prefix tests: the one Host header is the
    // listener's address, and the path without its query decodes and then begins with the
    // prefix. answer() refuses every other request with 404; its connection is not kept alive.
    bool inTokenFolder(const request& req) const { return tokenPath(req).has_value(); }

    // The answer to a request that could not be parsed (400), with the security headers.
    response malformed(unsigned version) const;

    const std::string& address() const { return address_; }

  private:
    // The decoded path without its query when the request passes the host and prefix tests.
    std::optional<std::string> tokenPath(const request& req) const;

    std::string address_;
    std::string origin_; // "http://" + address
    std::string prefix_; // "/" + token + "/"
    lobby& lobby_;
};

// The time stamp of the Date header for a given Unix time ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(std::int64_t unixSeconds);

} // namespace lobby

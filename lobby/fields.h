// Reading a request's header fields, for the gate and the file serving.
#pragma once

#include "lobby/body.h"
#include "os/text.h"

#include <optional>
#include <string_view>

namespace lobby {

inline boost::beast::string_view beastView(std::string_view s) {
    return {s.data(), s.size()};
}
inline std::string_view stdView(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

// The one value of a field, or none when it is missing or sent more than once.
inline std::optional<std::string_view> single(const request& req, http::field f) {
    auto [first, last] = req.equal_range(f);
    if (first == last || std::next(first) != last) return std::nullopt;
    return stdView(first->value());
}
inline std::optional<std::string_view> single(const request& req, std::string_view name) {
    auto [first, last] = req.equal_range(beastView(name));
    if (first == last || std::next(first) != last) return std::nullopt;
    return stdView(first->value());
}

// A list item without the optional white space (spaces and tabs) around it.
inline std::string_view trimSpace(std::string_view s) {
    return os::trim(s, " \t");
}

} // namespace lobby

// The answers' body: its own bytes and views of bytes that outlive it, kept as pieces in order,
// and the plain-text answers built on it.
#include "lobby/body.h"

namespace lobby {

void answerBody::value_type::own(std::string_view bytes) {
    if (bytes.empty()) return;
    pieces_.push_back({nullptr, text_.size(), bytes.size()});
    text_.append(bytes);
    size_ += bytes.size();
}

void answerBody::value_type::refer(std::string_view bytes) {
    if (bytes.empty()) return;
    pieces_.push_back({bytes.data(), 0, bytes.size()});
    size_ += bytes.size();
}

void answerBody::value_type::clear() {
    text_.clear();
    pieces_.clear();
    size_ = 0;
}

boost::asio::const_buffer answerBody::value_type::piece(std::size_t i) const {
    const slice& s = pieces_[i];
    return {s.ref ? s.ref : text_.data() + s.offset, s.size};
}

void setText(response& res, std::string_view type, std::string_view text) {
    res.set(http::field::content_type, boost::beast::string_view(type.data(), type.size()));
    res.body().own(text);
    res.content_length(res.body().size());
}

response plainText(response res, http::status status, std::string_view text) {
    res.result(status);
    res.set("X-Content-Type-Options", "nosniff");
    setText(res, "text/plain; charset=utf-8", text);
    return res;
}

} // namespace lobby

// The answers' body type and the request and answer types of the gate and the server.
#pragma once

// Boost 1.74's Asio headers use std::exchange without including <utility> (GCC 12, C++23).
#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lobby {

namespace http = boost::beast::http;

// The body of an answer: pieces that are either the body's own bytes (texts it builds) or views
// of bytes that outlive it (the embedded files), written one after the other without copying.
struct answerBody {
    class value_type {
      public:
        void own(std::string_view bytes);   // copies bytes into the body
        void refer(std::string_view bytes); // points at bytes that outlive the body
        std::uint64_t size() const { return size_; }
        void clear();

        std::size_t pieces() const { return pieces_.size(); }
        boost::asio::const_buffer piece(std::size_t i) const;

      private:
        struct slice {
            const char* ref; // null: offset into text_
            std::size_t offset, size;
        };
        std::string text_;
        std::vector<slice> pieces_;
        std::uint64_t size_ = 0;
    };

    static std::uint64_t size(const value_type& v) { return v.size(); }

    class writer {
      public:
        using const_buffers_type = boost::asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& b) : body_(b) {}
        void init(boost::beast::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            if (next_ >= body_.pieces()) return boost::none;
            const std::size_t i = next_++;
            return std::pair{body_.piece(i), next_ < body_.pieces()};
        }

      private:
        const value_type& body_;
        std::size_t next_ = 0;
    };
};

using request = http::request_header<>;
using response = http::response<answerBody>;

// Sets the answer's body to a copy of text, with its Content-Type and Content-Length.
void setText(response& res, std::string_view type, std::string_view text);

// A plain-text answer of the given status (UTF-8, with X-Content-Type-Options: nosniff).
response plainText(response res, http::status status, std::string_view text);

} // namespace lobby

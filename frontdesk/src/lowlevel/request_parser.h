// The parser of one request: its head, then, when a route reads it, its body. The body is kept
// as text and grown only as its bytes arrive. (The library's string body reserves the whole
// declared length when the head has been read, so that a peer that declares a large body and
// then stalls would hold that much memory for nothing.) The body reader makes room for each
// piece, counted against the body memory, before the parser appends it.
#pragma once

#include "orvale/asio.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace frontdesk::detail {

// The names the steps of reading and answering a request give the networking libraries.
namespace asio = orvale::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

struct PieceBody {
    using value_type = std::string;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            std::size_t n = 0;
            for (auto b : boost::beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using Parser = boost::beast::http::request_parser<PieceBody>;

}  // namespace frontdesk::detail

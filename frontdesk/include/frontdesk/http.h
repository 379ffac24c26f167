// The request and response that FrontdeskService::call works on. The HTTP server fills a
// Request from the wire and writes the Response back; they hold no server types so that the
// service can be read and tested without the server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontdesk/types.h"
#include "orvale/asio.h"
#include "orvale/result.h"

namespace frontdesk {

struct Header {
    std::string name;
    std::string value;
};

// Why a request body could not be read.
enum class BodyError {
    TooLarge,   // over the server's body limit
    Failed,     // the connection failed or stalled while the body was received
    Malformed,  // the body's chunked framing is not valid
    Busy,       // the bodies being received on all connections already hold what the server allows
};

struct Request {
    std::string method;           // as received, such as "GET"
    std::string target;           // the request target as received, such as "/index.html?x=1"
    std::vector<Header> headers;  // in the order received; repeated names are kept
    bool loopback_only = false;   // the server is bound to a loopback address
    // On any other bind, the names besides IP-address literals and "localhost" that a Host may
    // give: this machine's host name, short and fully qualified.
    std::shared_ptr<const std::vector<std::string>> host_names;
    // The address the peer's refusals are counted under in the log (an IPv4 address, or the
    // /64 network of an IPv6 one); empty when unknown.
    std::string peer;
    // Reads the whole body. The body of a request is read only when a route asks for it.
    std::function<orvale::asio::awaitable<orvale::Result<std::string, BodyError>>()> read_body;

    // The path: the target up to any "?", not percent-decoded; of an absolute-form target
    // ("http://host:port/index.html") the part from the "/" after the authority ("/" if none).
    std::string_view path() const;
    // Values of every line of a header, name compared without regard to case.
    std::vector<std::string_view> header_lines(std::string_view name) const;
    // The authority of an absolute-form target ("host:port"), none for any other target.
    std::optional<std::string_view> target_authority() const;
    // The first line of a header.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    // When set, the body is streamed: one HTTP chunk per event chunk, until every sender of
    // the stream is gone or the connection is dropped.
    std::shared_ptr<detail::StreamBody> stream;

    void set_header(std::string name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace frontdesk

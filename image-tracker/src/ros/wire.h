// Readers and writers of the bytes exchanged with the master and the coordinator, apart from
// the sockets, so that tests and fuzz targets can feed them directly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image_tracker/error.h"

namespace image_tracker::roslink {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// A TCPROS connection header's fields (without the leading total length): each a 32-bit length
// and "key=value". A field running past the end or without "=" is refused.
Result<HeaderFields> parse_connection_header(std::span<const std::uint8_t> bytes);
// The header with its total length in front.
std::vector<std::uint8_t> encode_connection_header(const HeaderFields& fields);
// The value of a field, or nullptr.
const std::string* header_field(const HeaderFields& fields, std::string_view key);

// The master's answer to lookupService: [code, status message, service address].
struct LookupReply {
    int code = 0;
    std::string status;
    std::string uri;
};
// The XML-RPC method call body for lookupService.
std::string lookup_service_request(std::string_view caller_id, std::string_view service);
// Reads a whole HTTP response carrying the XML-RPC reply. Only the flat shape the master sends is
// accepted (an array of scalars); no nesting is followed.
Result<LookupReply> parse_lookup_reply(std::string_view http_response);

// The text with each invalid UTF-8 sequence replaced by U+FFFD (for a peer's error texts).
std::string lossy_utf8(std::string_view bytes);

// Serialises fields in the ROS 1 layout (little-endian, strings with a 32-bit length).
class BodyWriter {
public:
    explicit BodyWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void f32(float v);
    void bytes(std::span<const std::uint8_t> b);  // length, then the bytes
    void string(std::string_view s);

private:
    std::vector<std::uint8_t>& out_;
};

// Reads reply fields in order; every length is checked against what is left before anything is
// allocated, strings must be UTF-8, and `finish` refuses bytes left over.
class BodyReader {
public:
    explicit BodyReader(std::span<const std::uint8_t> b) : b_(b) {}
    Result<std::string> string(std::string_view field);
    Result<std::int32_t> i32(std::string_view field);
    Result<void> finish() const;

private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

}  // namespace image_tracker::roslink

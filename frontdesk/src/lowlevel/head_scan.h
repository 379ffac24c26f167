// Where a request head ends, found before the HTTP parser sees it. The parser allocates for
// every header field, so a head of thousands of empty fields would take far more memory than
// its bytes: the head's lines are counted first, and a head with more fields (or more bytes)
// than allowed is refused before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace frontdesk::detail {

class HeadScan {
public:
    // A head of at most `byte_limit` bytes (request line and fields, up to and including the
    // empty line that ends it) and `field_limit` header fields.
    HeadScan(std::size_t byte_limit, std::size_t field_limit)
        : byte_limit_(byte_limit), field_limit_(field_limit) {}

    struct End {
        std::size_t length = 0;  // the head's length once it has all arrived; 0 while more is to come
        bool too_large = false;  // it has, or will have, more fields or bytes than allowed
    };

    // Looks at `bytes`, the bytes received so far: the same bytes as at the last call and any
    // that arrived since. Only the new bytes are scanned.
    End step(std::string_view bytes);

private:
    std::size_t byte_limit_;
    std::size_t field_limit_;
    std::size_t scanned_ = 0;
    std::size_t lines_ = 0;
};

}  // namespace frontdesk::detail

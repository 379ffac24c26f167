#include "lowlevel/head_scan.h"

namespace frontdesk::detail {

HeadScan::End HeadScan::step(std::string_view bytes) {
    for (; scanned_ < bytes.size(); ++scanned_) {
        if (bytes[scanned_] != '\n') continue;
        ++lines_;
        // The request line comes first, the empty line that ends the head last.
        const bool end = scanned_ >= 3 && bytes.substr(scanned_ - 3, 4) == "\r\n\r\n";
        if (lines_ - (end ? 2 : 1) > field_limit_) return End{0, true};
        if (end) return End{scanned_ + 1, scanned_ + 1 > byte_limit_};
    }
    return End{0, bytes.size() >= byte_limit_};
}

}  // namespace frontdesk::detail

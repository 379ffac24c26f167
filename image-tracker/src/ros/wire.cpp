/*
 * Converts between values and the bytes exchanged with the ROS master (XML-RPC over HTTP) and with
 * ROS peers (connection headers and message bodies). The binary formats share one layout, a
 * little-endian 32-bit length followed by that many bytes, which BodyWriter produces and
 * BodyReader and parse_connection_header take apart. Lengths read from the wire are compared with
 * the bytes that remain before they are used. The parsers report malformed input as a WireError
 * result. Replies from the master pass through XmlScanner and read_scalar, which accept just the
 * tags a service lookup needs.
 */
#include "ros/wire.h"

#include <orvale/error.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace image_tracker::roslink {

namespace {

ImageTrackerError wire_error(std::string text) { return ImageTrackerError(kind::WireError{std::move(text)}); }

// What every reply of the master that is not of the expected shape fails with.
ImageTrackerError unexpected_reply() { return wire_error("unexpected XML-RPC reply from the master"); }

// The caller must have checked that four bytes are there. Going byte by byte makes the result
// independent of alignment and host byte order: 10 01 00 00 gives 0x110, which is 272. Each byte
// is widened before the shift, since a top byte of 0x80 or more would not fit a signed int.
std::uint32_t read_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Quotes stay as they are, because the result is used as element text and not inside an attribute.
// Working in one pass keeps the '&' of an inserted entity from being escaped again: "a<b&c" gives
// "a&lt;b&amp;c".
std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Replaces the five named entities and numeric character references (as UTF-8).
Result<std::string> xml_unescape(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        // At most 11 characters may stand between '&' and ';', so a stray '&' is refused instead
        // of being paired with a distant semicolon.
        auto semi = s.find(';', i);
        if (semi == std::string_view::npos || semi - i > 12)
            return orvale::fail(wire_error("bad XML entity"));
        auto name = s.substr(i + 1, semi - i - 1);
        // Scanning goes on behind the entity, so replaced text is not unescaped a second time:
        // "&amp;lt;" gives "&lt;".
        i = semi + 1;
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            std::uint32_t cp = 0;
            bool hex = name[1] == 'x' || name[1] == 'X';
            auto digits = name.substr(hex ? 2 : 1);
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // The digits must be used up completely and lie within Unicode's range. Surrogates
            // (D800 to DFFF) are refused because they have no valid UTF-8 form.
            if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || cp > 0x10FFFF ||
                (cp >= 0xD800 && cp <= 0xDFFF)) {
                return orvale::fail(wire_error("bad XML character reference"));
            }
            // The lead byte carries the top bits and each further byte six more. U+20AC takes the
            // three-byte branch: 0xE0|0x2, 0x80|0x02 and 0x80|0x2C give E2 82 AC.
            if (cp < 0x80) {
                out += char(cp);
            } else if (cp < 0x800) {
                out += char(0xC0 | (cp >> 6));
                out += char(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += char(0xE0 | (cp >> 12));
                out += char(0x80 | ((cp >> 6) & 0x3F));
                out += char(0x80 | (cp & 0x3F));
            } else {
                out += char(0xF0 | (cp >> 18));
                out += char(0x80 | ((cp >> 12) & 0x3F));
                out += char(0x80 | ((cp >> 6) & 0x3F));
                out += char(0x80 | (cp & 0x3F));
            }
        } else {
            return orvale::fail(wire_error("bad XML entity"));
        }
    }
    return out;
}

// A forward-only scanner over the XML-RPC reply's tags.
class XmlScanner {
public:
    // Holds only a view: the scanned text must outlive the scanner and the views that text_until
    // returns.
    explicit XmlScanner(std::string_view s) : s_(s) {}

    void skip_space() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
            ++pos_;
        }
    }
    // Consumes `tag` (e.g. "<value>") after optional white space.
    bool eat(std::string_view tag) {
        // The white space stays consumed even when the tag does not match. pos_ never passes the
        // end of the text, so substr cannot throw and merely yields a shorter piece that compares
        // unequal.
        skip_space();
        if (s_.substr(pos_, tag.size()) != tag) return false;
        pos_ += tag.size();
        return true;
    }
    // Moves just past the next `tag`; false when there is none.
    bool seek_past(std::string_view tag) {
        // A failed search leaves the position where it was.
        auto p = s_.find(tag, pos_);
        if (p == std::string_view::npos) return false;
        pos_ = p + tag.size();
        return true;
    }
    // The text up to (not including) `end`, consumed with `end`; empty optional when missing.
    std::optional<std::string_view> text_until(std::string_view end) {
        auto p = s_.find(end, pos_);
        if (p == std::string_view::npos) return std::nullopt;
        auto t = s_.substr(pos_, p - pos_);
        pos_ = p + end.size();
        return t;
    }
    bool at(std::string_view tag) {
        skip_space();
        return s_.substr(pos_, tag.size()) == tag;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// is_int tells which member counts: `i` when true, `s` when false.
struct Scalar {
    bool is_int = false;
    long long i = 0;
    std::string s;
};

// One <value> holding a scalar: <int>, <i4>, <string>, <string/> or untyped text.
Result<Scalar> read_scalar(XmlScanner& x) {
    if (!x.eat("<value>")) return orvale::fail(unexpected_reply());
    Scalar out;
    std::optional<std::string_view> raw;
    if (x.eat("<int>")) {
        raw = x.text_until("</int>");
        out.is_int = true;
    } else if (x.eat("<i4>")) {
        raw = x.text_until("</i4>");
        out.is_int = true;
    } else if (x.eat("<string/>")) {
        // An empty view, but a set optional, so the check for missing text below lets it through.
        raw = std::string_view();
    } else if (x.eat("<string>")) {
        raw = x.text_until("</string>");
    } else if (x.at("<")) {
        return orvale::fail(unexpected_reply());  // an array, struct or other type where a scalar belongs
    } else {
        // text_until has already consumed "</value>" here, hence the separate return. Leading
        // white space of untyped text is gone by now, skipped by the failed eat calls above.
        raw = x.text_until("</value>");
        if (!raw) return orvale::fail(unexpected_reply());
        out.s = ORVALE_TRY(xml_unescape(*raw));
        return out;
    }
    if (!raw || !x.eat("</value>")) return orvale::fail(unexpected_reply());
    if (out.is_int) {
        auto v = *raw;
        while (!v.empty() && (v.front() == ' ' || v.front() == '+')) v.remove_prefix(1);
        while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
        // from_chars takes a '-' but neither a leading space nor a '+', so those are stripped
        // first: " +1 " reads as 1. Digits followed by anything else, as in "1x", fail because `p`
        // stops short of the end.
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out.i);
        if (ec != std::errc() || p != v.data() + v.size() || v.empty())
            return orvale::fail(unexpected_reply());
        return out;
    }
    out.s = ORVALE_TRY(xml_unescape(*raw));
    return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        auto bad = orvale::check_utf8(bytes);
        if (!bad) {
            out += bytes;
            break;
        }
        out += bytes.substr(0, bad->valid_up_to);
        out += "\xEF\xBF\xBD";  // U+FFFD
        // Skips the valid part and the bad sequence. Without an error_len the whole rest is
        // dropped behind the one replacement character; the sum may then exceed the size, so min
        // keeps remove_prefix within bounds.
        bytes.remove_prefix(std::min(bytes.size(), bad->valid_up_to + bad->error_len.value_or(bytes.size())));
    }
    return out;
}

// Expects the fields alone, without the total length that encode_connection_header puts in front.
// Empty input gives an empty list; repeated keys are kept in their order.
Result<HeaderFields> parse_connection_header(std::span<const std::uint8_t> bytes) {
    HeaderFields out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 4)
            return orvale::fail(wire_error("connection header field length cut short"));
        std::uint32_t len = read_le32(bytes.data() + pos);
        pos += 4;
        // Compared with the remaining bytes rather than by adding to pos, so a huge length cannot
        // wrap around.
        if (len > bytes.size() - pos)
            return orvale::fail(wire_error("connection header field runs past the header"));
        std::string_view field(reinterpret_cast<const char*>(bytes.data() + pos), len);
        pos += len;
        // Splits at the first '=', so a value may contain more of them: "a=b=c" gives key "a" and
        // value "b=c".
        auto eq = field.find('=');
        if (eq == std::string_view::npos)
            return orvale::fail(wire_error("connection header field without '='"));
        out.emplace_back(std::string(field.substr(0, eq)), std::string(field.substr(eq + 1)));
    }
    return out;
}

std::vector<std::uint8_t> encode_connection_header(const HeaderFields& fields) {
    // Four bytes are held free for the total, which is known only once the fields are written. For
    // the single field "a=b" the total is 7 (a 4-byte length and 3 characters) and the result is
    // 11 bytes long.
    std::vector<std::uint8_t> out(4);
    BodyWriter w(out);
    for (const auto& [k, v] : fields) w.string(k + "=" + v);
    std::uint32_t total = static_cast<std::uint32_t>(out.size() - 4);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(total >> (8 * i));
    return out;
}

// Returns the first match, or null when the key is absent. The pointer refers into `fields` and is
// valid only as long as that list is left unchanged.
const std::string* header_field(const HeaderFields& fields, std::string_view key) {
    for (const auto& [k, v] : fields) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Makes the XML body alone, without HTTP headers. Both arguments are escaped here, so callers pass
// them plain.
std::string lookup_service_request(std::string_view caller_id, std::string_view service) {
    return "<?xml version=\"1.0\"?>\n<methodCall><methodName>lookupService</methodName><params>"
           "<param><value><string>" +
           xml_escape(caller_id) +
           "</string></value></param>"
           "<param><value><string>" +
           xml_escape(service) +
           "</string></value></param>"
           "</params></methodCall>\n";
}

// Takes the full HTTP response, status line and headers included.
Result<LookupReply> parse_lookup_reply(std::string_view http) {
    auto line_end = http.find("\r\n");
    if (line_end == std::string_view::npos) return orvale::fail(unexpected_reply());
    auto status_line = http.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.")) return orvale::fail(unexpected_reply());
    auto sp = status_line.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index 9 are
    // the status code.
    if (sp == std::string_view::npos || status_line.substr(sp + 1, 3) != "200") {
        return orvale::fail(wire_error("master answered " + std::string(status_line)));
    }
    auto body_start = http.find("\r\n\r\n");
    if (body_start == std::string_view::npos) return orvale::fail(unexpected_reply());
    XmlScanner x(http.substr(body_start + 4));
    if (!x.seek_past("<methodResponse>")) return orvale::fail(unexpected_reply());
    // Tested before the <params> chain, so that a fault gets its own message instead of the
    // general one.
    if (x.at("<fault>")) return orvale::fail(wire_error("the master answered with an XML-RPC fault"));
    if (!x.eat("<params>") || !x.eat("<param>") || !x.eat("<value>") || !x.eat("<array>") ||
        !x.eat("<data>")) {
        return orvale::fail(unexpected_reply());
    }
    std::vector<Scalar> values;
    // Cut-off input cannot keep this loop going: without a further <value>, read_scalar fails and
    // ends the parse. A fourth value is refused before it is read.
    while (!x.at("</data>")) {
        if (values.size() == 3) return orvale::fail(unexpected_reply());
        values.push_back(ORVALE_TRY(read_scalar(x)));
    }
    // The master replies with a status code, a status message and the service's URI, in this
    // order.
    if (values.size() != 3 || !values[0].is_int || values[1].is_int || values[2].is_int)
        return orvale::fail(unexpected_reply());
    // The bound makes the narrowing from long long to int below lossless.
    if (values[0].i < -1000000 || values[0].i > 1000000) return orvale::fail(unexpected_reply());
    return LookupReply{static_cast<int>(values[0].i), std::move(values[1].s), std::move(values[2].s)};
}

void BodyWriter::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes the float's bit pattern, copied with memcpy because a pointer cast would break the
// aliasing rules: 1.0f goes out as 00 00 80 3F.
void BodyWriter::f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    u32(bits);
}

// The length field has 32 bits, so `b` must be smaller than 4 GiB. It must not point into the
// output vector either, whose storage may move as the length is appended.
void BodyWriter::bytes(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
}

void BodyWriter::string(std::string_view s) {
    bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

Result<std::string> BodyReader::string(std::string_view field) {
    // pos_ never exceeds the size, so this subtraction cannot wrap. `field` serves only the error
    // text.
    if (b_.size() - pos_ < 4) return orvale::fail(wire_error("reply ends before its " + std::string(field)));
    std::uint32_t len = read_le32(b_.data() + pos_);
    if (len > b_.size() - pos_ - 4)
        return orvale::fail(wire_error("reply ends inside its " + std::string(field)));
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_ + 4), len);
    // The reader steps past the string before the UTF-8 check, so after that error it already
    // stands behind the field.
    pos_ += 4 + std::size_t(len);
    if (auto bad = orvale::check_utf8(s))
        return orvale::fail(wire_error("reply's " + std::string(field) + ": " + bad->text()));
    return s;
}

Result<std::int32_t> BodyReader::i32(std::string_view field) {
    if (b_.size() - pos_ < 4) return orvale::fail(wire_error("reply ends before its " + std::string(field)));
    // The cast keeps the bits as two's complement: FF FF FF FF reads as -1.
    auto v = static_cast<std::int32_t>(read_le32(b_.data() + pos_));
    pos_ += 4;
    return v;
}

// To be called after the last expected field; it catches a body longer than the fields read from
// it.
Result<void> BodyReader::finish() const {
    if (pos_ != b_.size())
        return orvale::fail(wire_error("reply has " + std::to_string(b_.size() - pos_) + " bytes left over"));
    return {};
}

}  // namespace image_tracker::roslink

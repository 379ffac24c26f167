#include "ros/limited_json.h"

namespace image_tracker::roslink {

namespace {

using Json = nlohmann::json;

// The library's messages begin with "[json.exception.parse_error.101] "; the rest is the reason.
std::string strip_exception_id(std::string m) {
    if (m.starts_with("[json.exception.")) {
        auto end = m.find("] ");
        if (end != std::string::npos) m.erase(0, end + 2);
    }
    return m;
}

// The library's parse, building nothing, with the first complaint and how far it had read then.
// The parser calls these members through the handler's own type, so hiding the base's
// parse_error is enough.
class Checker : public nlohmann::detail::json_sax_acceptor<Json> {
public:
    template <class Exception>
    bool parse_error(std::size_t read, const std::string&, const Exception& ex) {
        bytes_read = read;
        error = ex.what();
        return false;
    }
    std::size_t bytes_read = 0;
    std::string error;
};

// The reader's complaint about `text` if it meets one within the first `length` bytes.
std::optional<std::string> error_within(std::string_view text, std::size_t length) {
    Checker checker;
    Json::sax_parse(text.begin(), text.end(), &checker, Json::input_format_t::json, true);
    if (checker.error.empty() || checker.bytes_read > length) return std::nullopt;
    return strip_exception_id(std::move(checker.error));
}

}  // namespace

ImageTrackerError json_error(std::string text) { return ImageTrackerError(kind::JsonError{std::move(text)}); }

Result<ParsedJson> read_json_limited(std::string_view text) {
    if (auto deep = orvale::json_too_deep_at(text, kMaxJsonDepth)) {
        // A fault before the bracket that goes too deep is the one a reader going front to back
        // meets first, so it is the one reported.
        if (auto earlier = error_within(text, *deep + 1))
            return orvale::fail(json_error(std::move(*earlier)));
        return orvale::fail(
            json_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
    }
    ParsedJson out;
    auto record_top_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // Only the top-level object's keys sit at depth 1.
        if (event == Json::parse_event_t::key && depth == 1)
            out.top_keys.push_back(parsed.get<std::string>());
        return true;
    };
    try {
        out.value = Json::parse(text.begin(), text.end(), record_top_keys);
    } catch (const Json::exception& e) {
        // Parse errors, and the builder's own, e.g. for an object or array too large for it.
        return orvale::fail(json_error(strip_exception_id(e.what())));
    }
    return out;
}

}  // namespace image_tracker::roslink

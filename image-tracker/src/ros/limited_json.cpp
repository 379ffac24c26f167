#include "ros/limited_json.h"

namespace image_tracker::roslink {

namespace {

// The library's DOM builder with a depth count in front of it. The parser calls these members
// through the handler's own type, so hiding the base's members is enough.
class LimitedSax : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

public:
    explicit LimitedSax(nlohmann::json& out) : Base(out, false) {}

    bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool key(std::string& k) {
        // Only the top-level object's keys sit at depth 1.
        if (depth_ == 1) top_keys.push_back(k);
        return Base::key(k);
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        if (error.empty()) error = ex.what();
        return false;
    }

    std::vector<std::string> top_keys;
    std::string error;

private:
    bool enter() {
        if (++depth_ > kMaxJsonDepth) {
            error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
            return false;
        }
        return true;
    }
    int depth_ = 0;
};

// The library's messages begin with "[json.exception.parse_error.101] "; the rest is the reason.
std::string strip_exception_id(std::string m) {
    if (m.starts_with("[json.exception.")) {
        auto end = m.find("] ");
        if (end != std::string::npos) m.erase(0, end + 2);
    }
    return m;
}

}  // namespace

orvale::Result<ParsedJson, std::string> read_json_limited(std::string_view text) {
    ParsedJson out;
    LimitedSax sax(out.value);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception& e) {
        // Thrown by the builder, e.g. for an object or array too large for the library.
        return orvale::fail(strip_exception_id(e.what()));
    }
    if (!ok || !sax.error.empty()) {
        return orvale::fail(sax.error.empty() ? std::string("invalid JSON") : strip_exception_id(sax.error));
    }
    out.top_keys = std::move(sax.top_keys);
    return out;
}

}  // namespace image_tracker::roslink

// The coordinator's realtime destination, read from its get_listen_address reply.
#include <algorithm>
#include <limits>

#include "ros/coordinator_client.h"
#include "ros/limited_json.h"

namespace image_tracker::roslink {

namespace {

using Json = nlohmann::json;

// A field of a record read from an object: missing and repeated keys are refused; keys that are
// not fields are passed over whatever they hold.
Result<const Json*> object_field(const ParsedJson& doc, const char* name) {
    auto n = std::count(doc.top_keys.begin(), doc.top_keys.end(), name);
    if (n == 0) return orvale::fail(json_error("missing field `" + std::string(name) + "`"));
    if (n > 1) return orvale::fail(json_error("duplicate field `" + std::string(name) + "`"));
    return &doc.value.at(name);
}

Result<std::string> as_string(const Json& v) {
    if (!v.is_string()) {
        return orvale::fail(json_error("invalid type: " + describe_json_value(v) + ", expected a string"));
    }
    return v.get<std::string>();
}

Result<std::uint32_t> as_u32(const Json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
        return orvale::fail(json_error("invalid value: integer `" + v.dump() + "`, expected u32"));
    }
    if (v.is_number_integer())
        return orvale::fail(json_error("invalid value: integer `" + v.dump() + "`, expected u32"));
    return orvale::fail(json_error("invalid type: " + describe_json_value(v) + ", expected u32"));
}

// The record's fields from an object or from an array holding exactly the fields in order.
Result<std::vector<const Json*>> record_fields(const ParsedJson& doc, const char* record,
                                               std::initializer_list<const char*> names) {
    std::vector<const Json*> out;
    const Json& v = doc.value;
    if (v.is_object()) {
        for (const char* name : names) out.push_back(ORVALE_TRY(object_field(doc, name)));
        return out;
    }
    if (v.is_array()) {
        std::string expected = "struct " + std::string(record) + " with " + std::to_string(names.size()) +
                               (names.size() == 1 ? " element" : " elements");
        if (v.size() != names.size()) {
            return orvale::fail(
                json_error("invalid length " + std::to_string(v.size()) + ", expected " + expected));
        }
        for (const auto& e : v) out.push_back(&e);
        return out;
    }
    return orvale::fail(
        json_error("invalid type: " + describe_json_value(v) + ", expected struct " + record));
}

Result<AddrInfo> read_unix(const ParsedJson& doc) {
    auto f = ORVALE_TRY(record_fields(doc, "AddrInfoUnixDomainSocket", {"filename"}));
    auto filename = ORVALE_TRY(as_string(*f[0]));
    return AddrInfo{AddrInfoUnixDomainSocket{std::move(filename)}};
}

Result<AddrInfo> read_ip(const ParsedJson& doc) {
    auto f = ORVALE_TRY(record_fields(doc, "AddrInfoIP", {"host", "port"}));
    auto host = ORVALE_TRY(as_string(*f[0]));
    auto port = ORVALE_TRY(as_u32(*f[1]));
    return AddrInfo{AddrInfoIP{std::move(host), port}};
}

}  // namespace

Result<AddrInfo> read_listen_address(std::string_view text) {
    const ParsedJson doc = ORVALE_TRY(read_json_limited(text));
    // The Unix form is tried first and wins even when the object also names a host and port;
    // when both fail, the UDP attempt's reason is the one reported.
    if (auto unix_addr = read_unix(doc)) return std::move(*unix_addr);
    return read_ip(doc);
}

}  // namespace image_tracker::roslink

// The coordinator's realtime destination, read from its get_listen_address reply.
#include <algorithm>
#include <limits>

#include "ros/coordinator_client.h"
#include "ros/limited_json.h"

namespace image_tracker::roslink {

namespace {

using Json = nlohmann::json;
using Attempt = orvale::Result<AddrInfo, std::string>;

// A field of a record read from an object: missing and repeated keys are refused; keys that are
// not fields are passed over whatever they hold.
orvale::Result<const Json*, std::string> object_field(const ParsedJson& doc, const char* name) {
    auto n = std::count(doc.top_keys.begin(), doc.top_keys.end(), name);
    if (n == 0) return orvale::fail("missing field `" + std::string(name) + "`");
    if (n > 1) return orvale::fail("duplicate field `" + std::string(name) + "`");
    return &doc.value.at(name);
}

orvale::Result<std::string, std::string> as_string(const Json& v) {
    if (!v.is_string()) return orvale::fail("invalid type: " + describe_json_value(v) + ", expected a string");
    return v.get<std::string>();
}

orvale::Result<std::uint32_t, std::string> as_u32(const Json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
        return orvale::fail("invalid value: integer `" + v.dump() + "`, expected u32");
    }
    if (v.is_number_integer()) return orvale::fail("invalid value: integer `" + v.dump() + "`, expected u32");
    return orvale::fail("invalid type: " + describe_json_value(v) + ", expected u32");
}

// The record's fields from an object or from an array holding exactly the fields in order.
orvale::Result<std::vector<const Json*>, std::string> record_fields(const ParsedJson& doc, const char* record,
                                                                    std::initializer_list<const char*> names) {
    std::vector<const Json*> out;
    const Json& v = doc.value;
    if (v.is_object()) {
        for (const char* name : names) {
            auto f = object_field(doc, name);
            if (!f) return orvale::fail(std::move(f).error());
            out.push_back(*f);
        }
        return out;
    }
    if (v.is_array()) {
        std::string expected = "struct " + std::string(record) + " with " + std::to_string(names.size()) +
                               (names.size() == 1 ? " element" : " elements");
        if (v.size() != names.size()) {
            return orvale::fail("invalid length " + std::to_string(v.size()) + ", expected " + expected);
        }
        for (const auto& e : v) out.push_back(&e);
        return out;
    }
    return orvale::fail("invalid type: " + describe_json_value(v) + ", expected struct " + record);
}

Attempt read_unix(const ParsedJson& doc) {
    auto f = record_fields(doc, "AddrInfoUnixDomainSocket", {"filename"});
    if (!f) return orvale::fail(std::move(f).error());
    auto filename = as_string(*(*f)[0]);
    if (!filename) return orvale::fail(std::move(filename).error());
    return AddrInfo{AddrInfoUnixDomainSocket{std::move(*filename)}};
}

Attempt read_ip(const ParsedJson& doc) {
    auto f = record_fields(doc, "AddrInfoIP", {"host", "port"});
    if (!f) return orvale::fail(std::move(f).error());
    auto host = as_string(*(*f)[0]);
    if (!host) return orvale::fail(std::move(host).error());
    auto port = as_u32(*(*f)[1]);
    if (!port) return orvale::fail(std::move(port).error());
    return AddrInfo{AddrInfoIP{std::move(*host), *port}};
}

}  // namespace

Result<AddrInfo> read_listen_address(std::string_view text) {
    auto doc = read_json_limited(text);
    if (!doc) return orvale::fail(ImageTrackerError(kind::JsonError{std::move(doc).error()}));
    // The Unix form is tried first and wins even when the object also names a host and port;
    // when both fail, the UDP attempt's reason is the one reported.
    if (auto unix_addr = read_unix(*doc)) return std::move(*unix_addr);
    auto ip = read_ip(*doc);
    if (!ip) return orvale::fail(ImageTrackerError(kind::JsonError{std::move(ip).error()}));
    return std::move(*ip);
}

}  // namespace image_tracker::roslink

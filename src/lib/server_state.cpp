#include "orvale_app/server_state.h"

#include <optional>
#include <string>
#include <type_traits>

#include "orvale/json_writer.h"
#include "orvale/value_names.h"
#include "orvale_app/server_state_fields.h"

namespace orvale {

namespace {

// A member's JSON form, chosen by its type: enumerations by their names, a missing text as null,
// numbers in their own precision, records as objects of their fields in table order.
void write_value(json::Writer& w, bool v) { w.boolean(v); }
void write_value(json::Writer& w, const std::string& v) { w.string(v); }
void write_value(json::Writer& w, std::uint32_t v) { w.number(v); }
void write_value(json::Writer& w, float v) { w.number(v); }
void write_value(json::Writer& w, double v) { w.number(v); }

void write_value(json::Writer& w, const std::optional<std::string>& v) {
    if (v) {
        w.string(*v);
    } else {
        w.null();
    }
}

template <class E>
requires std::is_enum_v<E>
void write_value(json::Writer& w, E v) { w.string(name_of(v)); }

template <FieldRecord Record>
void write_value(json::Writer& w, const Record& record) {
    w.begin_object();
    for (const auto& field : fields_of(record)) {
        w.key(field.name);
        visit_field(field, record, [&](const auto& v) { write_value(w, v); });
    }
    w.end_object();
}

}  // namespace

std::string serialize_server_state(const ServerState& s) {
    json::Writer w;
    w.begin_object().key("frontdesk");
    write_value(w, s);
    w.end_object();
    return std::move(w).str();
}

}  // namespace orvale

// Prints the names that the page shares with the program, as the program has them, for the page's
// test that its own copies agree: every enumeration the state event carries, every camera command,
// every callback the program acts on, the state event of a default state, and the names each
// enumeration member of the state event may hold, by the member's path.
//   {"enumerations":{"AutoMode":[...],...},"commands":[...],"callbacks":[...],
//    "state_event":{"frontdesk":{...}},"state_enumerations":{"gain_auto":[...],...}}
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "image_tracker/cam_arg.h"
#include "orvale/json_writer.h"
#include "orvale/value_names.h"
#include "orvale_app/callbacks.h"
#include "orvale_app/server_state.h"
#include "orvale_app/server_state_fields.h"

namespace {

template <class T>
void names(orvale::json::Writer& w) {
    w.begin_array();
    for (std::string_view name : orvale::names_of<T>()) w.string(name);
    w.end_array();
}

// The names of every enumeration member of `record`, keyed by its path ("trigger_mode", or
// "record.member" inside a nested record). The members are found by walking the field tables, so
// a member added to a table is listed without an edit here.
template <orvale::FieldRecord Record>
void enumeration_members(orvale::json::Writer& w, const Record& record, const std::string& prefix) {
    for (const auto& field : fields_of(record)) {
        const std::string path = prefix + std::string(field.name);
        orvale::visit_field(field, record, [&](const auto& member) {
            using T = std::remove_cvref_t<decltype(member)>;
            if constexpr (std::is_enum_v<T>) {
                names<T>(w.key(path));
            } else if constexpr (orvale::FieldRecord<T>) {
                enumeration_members(w, member, path + ".");
            }
        });
    }
}

}  // namespace

int main() {
    orvale::json::Writer w;
    w.begin_object().key("enumerations").begin_object();
    names<grabline::AutoMode>(w.key("AutoMode"));
    names<orvale::FrameRate>(w.key("FrameRate"));
    names<grabline::TriggerMode>(w.key("TriggerMode"));
    names<grabline::TriggerSelector>(w.key("TriggerSelector"));
    w.end_object();
    names<image_tracker::CamArg>(w.key("commands"));
    w.key("callbacks").begin_array();
    for (std::string_view name : orvale::callback_names()) w.string(name);
    w.end_array();
    w.key("state_event").raw(orvale::serialize_server_state(orvale::ServerState{}));
    w.key("state_enumerations").begin_object();
    enumeration_members(w, orvale::ServerState{}, "");
    w.end_object();
    w.end_object();
    std::puts(std::move(w).str().c_str());
    return 0;
}

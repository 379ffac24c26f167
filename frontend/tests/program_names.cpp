// Prints the names that the page shares with the program, as the program has them, for the page's
// test that its own copies agree: every enumeration the state event carries, every camera command,
// and the state event of a default state.
//   {"enumerations":{"AutoMode":[...],...},"commands":[...],"state_event":{"frontdesk":{...}}}
#include <cstdio>
#include <string_view>
#include <utility>

#include "image_tracker/cam_arg.h"
#include "orvale/json_writer.h"
#include "orvale/value_names.h"
#include "orvale_app/server_state.h"

namespace {

template <class T>
void names(orvale::json::Writer& w) {
    w.begin_array();
    for (std::string_view name : orvale::names_of<T>()) w.string(name);
    w.end_array();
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
    w.key("state_event").raw(orvale::serialize_server_state(orvale::ServerState{}));
    w.end_object();
    std::puts(std::move(w).str().c_str());
    return 0;
}

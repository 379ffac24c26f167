// frontdesk_harness: the browser back end with a scripted state and synthetic frames, for the
// frontend's browser tests. Commands come on standard input, one per line; every notice goes to
// standard output as one JSON object per line. See README.md.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "control.h"
#include "frontdesk_harness/harness.h"
#include "harness_files.h"
#include "orvale/log.h"

using nlohmann::json;
using namespace frontdesk_harness;

namespace {

std::mutex out_mutex;

// Called from the main thread and both printer threads, so the lock keeps each object whole on its
// own line. std::endl flushes, so a test reading the pipe sees the notice at once.
void emit(const json& j) {
    std::lock_guard lock(out_mutex);
    std::cout << j.dump() << std::endl;
}

// Returns 2 for a bad command line, which sets it apart from the 1 that main returns when the
// harness cannot start.
int usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--addr HOST:PORT] [--jwt-secret TEXT] [--events-path PATH] [--named-only]\n"
                 "          [--width N] [--height N]\n",
                 argv0);
    return 2;
}

// A thread that offers synthetic frames at a fixed rate until told to stop.
class FrameStreamer {
public:
    explicit FrameStreamer(Harness& h) : harness_(h) {}
    ~FrameStreamer() { stop(); }
    // Ends any earlier stream first, because assigning to a joinable std::thread terminates the
    // process. The counter is held by reference and must outlive the thread.
    void start(double fps, json spec, std::atomic<std::uint64_t>& fno) {
        stop();
        running_ = true;
        thread_ = std::thread([this, fps, spec = std::move(spec), &fno] {
            const auto period = std::chrono::duration<double>(1.0 / fps);
            auto next = std::chrono::steady_clock::now();
            while (running_) {
                // The state is read anew for each frame, so a size changed by a "state" command
                // applies from the next frame on.
                const auto st = harness_.state();
                auto frame = frame_from_json(spec, st.image_width, st.image_height, fno++);
                // A frame that finds the channel full is dropped, but its number is already used
                // up, so the page may see gaps in the numbering.
                if (frame) harness_.push_frame(std::move(*frame));
                // Advances from the previous due time and not from now, so the time spent making a
                // frame does not lower the rate. At 30 fps the steps are about 33.3 ms; after a
                // delay, sleep_until returns at once until the schedule is caught up.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                std::this_thread::sleep_until(next);
            }
        });
    }
    // The flag is checked once per period, so this can wait for nearly a whole one: up to 2 s at
    // 0.5 fps. Calling it with no thread running does nothing.
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    Harness& harness_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    orvale::log::init();
    HarnessOptions options;
    // Port 0 lets the system choose a free port; the "listening" notice tells the test which one
    // it got.
    std::string addr = "127.0.0.1:0";
    std::uint32_t width = 640, height = 480;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i onto the option's value so that the loop does not read it as an option; null
        // when the option is the last argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--addr") {
            const char* v = value();
            if (!v) return usage(argv[0]);
            addr = v;
        } else if (a == "--jwt-secret") {
            const char* v = value();
            if (!v) return usage(argv[0]);
            options.jwt_secret = v;
        } else if (a == "--events-path") {
            const char* v = value();
            if (!v) return usage(argv[0]);
            options.events_path = v;
        } else if (a == "--named-only") {
            options.named_only = true;
        } else if (a == "--width" || a == "--height") {
            const char* v = value();
            if (!v) return usage(argv[0]);
            (a == "--width" ? width : height) = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        } else {
            return usage(argv[0]);
        }
    }
    // Searches from the right because an IPv6 host has colons of its own: "[::1]:8080" splits into
    // "[::1]" and "8080", and the brackets then come off to leave the numeric address that
    // start_service needs.
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return usage(argv[0]);
    options.host = addr.substr(0, colon);
    if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']')
        options.host = options.host.substr(1, options.host.size() - 2);
    options.port = static_cast<std::uint16_t>(std::strtoul(addr.c_str() + colon + 1, nullptr, 10));
    options.files = harness_embedded_files();
    options.serve_path_prefix = harness_serve_path_prefix();

    auto started = Harness::start(options, default_server_state(width, height));
    if (!started) {
        std::fprintf(stderr, "frontdesk_harness: %s\n", started.error().to_text().c_str());
        return 1;
    }
    Harness& harness = **started;

    std::thread callback_printer([&] {
        while (auto cb = harness.callbacks().recv()) {
            emit({{"callback",
                   {{"name", cb->callback.name},
                    {"args", cb->callback.args},
                    {"session_key", cb->session_key.to_string()}}}});
        }
    });
    std::thread connection_printer([&] {
        while (auto n = harness.connection_notes().recv()) {
            emit({{"connection",
                   {{"event", n->connected ? "Connected" : "Disconnected"},
                    {"key", n->connection_key},
                    {"path", n->path},
                    {"session_key", n->session_key.to_string()}}}});
        }
    });

    emit({{"listening", harness.url()}});

    // One numbering for both "frame" and "stream", so that frames sent singly carry on from
    // streamed ones. Declared before the streamer, whose thread refers to it.
    std::atomic<std::uint64_t> fno{0};
    FrameStreamer streamer(harness);
    // The end of the input stops the harness just as "quit" does, so it does not linger after the
    // test that writes to it.
    while (const auto command = next_command(std::cin)) {
        const std::string& line = *command;
        if (line.empty()) continue;
        const auto sp = line.find(' ');
        // Without a space, sp is npos and the whole line is the command. "frame {\"fno\":5}" gives
        // "frame" and an argument with fno 5; a bare "frame" gets an empty object, so the defaults
        // apply.
        const std::string cmd = line.substr(0, sp);
        json arg = json::object();
        if (sp != std::string::npos) {
            // With exceptions turned off, malformed text yields a discarded value, which is
            // answered with an error and leaves the loop running.
            arg = json::parse(line.substr(sp + 1), nullptr, false);
            if (arg.is_discarded()) {
                emit({{"error", "argument of " + cmd + " is not JSON"}});
                continue;
            }
        }
        if (cmd == "quit") break;
        if (cmd == "state") {
            std::string err;
            // The edit runs inside the store's modify, so the refusal is only noted there and
            // reported once modify has returned.
            harness.modify_state([&](orvale::ServerState& s) {
                if (auto r = apply_state_json(s, arg); !r) err = r.error().to_text();
            });
            if (err.empty()) {
                emit({{"ok", cmd}});
            } else {
                emit({{"error", err}});
            }
        } else if (cmd == "get-state") {
            // Unwraps the "frontdesk" member of the serialized event, so the reply has the form
            // that the "state" command accepts.
            emit({{"state", json::parse(orvale::serialize_server_state(harness.state()))["frontdesk"]}});
        } else if (cmd == "frame") {
            const auto st = harness.state();
            auto frame = frame_from_json(arg, st.image_width, st.image_height, fno.load());
            if (!frame) {
                emit({{"error", frame.error().to_text()}});
                continue;
            }
            const auto n = frame->frame.frame_number;
            // Continues from the number the frame really carries: a command with "fno":10 makes
            // the next default 11. This happens before the push, so a frame refused by a full
            // channel still uses its number.
            fno = n + 1;
            if (harness.push_frame(std::move(*frame))) {
                emit({{"ok", cmd}, {"fno", n}});
            } else {
                emit({{"error", "frame channel full"}});
            }
        } else if (cmd == "stream") {
            const double fps = arg.value("fps", 0.0);
            // Any other rate stops the stream, including the 0 that a missing "fps" gives, so a
            // bare "stream" is the stop command.
            if (fps > 0 && fps <= 1000) {
                json spec = arg;
                spec.erase("fps");
                streamer.start(fps, std::move(spec), fno);
            } else {
                streamer.stop();
            }
            emit({{"ok", cmd}});
        } else if (cmd == "connections") {
            emit({{"connections", harness.connection_count()}});
        } else {
            emit({{"error", "unknown command " + cmd}});
        }
    }
    // Joins the frame thread first, so no frame is being made or pushed while the process ends.
    streamer.stop();
    if (auto e = harness.firehose_error()) std::fprintf(stderr, "video streaming ended: %s", e->c_str());
    // Leaving without tearing the loop down: the printers block on channels that end only with
    // the harness, and the process is ending anyway.
    std::fflush(stdout);
    // A plain return would destroy the two printer threads while still joinable, which calls
    // std::terminate. _Exit runs no destructors, hence the explicit flush before it.
    std::_Exit(0);
}

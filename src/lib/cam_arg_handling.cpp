#include "orvale_app/cam_arg_handling.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "image_tracker/tracking_config.h"
#include "orvale/log.h"
#include "orvale_app/app_log.h"
#include "orvale_app/cam_arg_json.h"

namespace orvale {

namespace {

namespace ca = image_tracker::cam_arg;

constexpr std::size_t kMaxFileName = 4096;

// Conversions of strftime that the C library and POSIX define; E and O may modify some of them.
constexpr std::string_view kConversions = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%";

// Copies the old value, lets `edit` change the live one, and hands both to the change tracker,
// which broadcasts when they differ. The store is held for the whole step and released before the
// caller sends anything to the frame thread; an edit neither talks to the camera nor parses, so the
// frame thread, which publishes to the store too, never waits behind either.
template <class Edit>
void edit_state(const SharedStore& store, Edit&& edit) {
    store->modify(std::forward<Edit>(edit));
}

// Sends a message to the frame thread; a refusal means it is gone, which is fatal.
AppResult<void> send_msg(MsgSender& tx, msg::Msg m, const char* what) {
    if (auto r = tx.post(std::move(m)); !r) return fail(Error::from_string(what));
    return {};
}

// Refuses a gain or exposure that is not a number the camera could hold.
bool finite_or_logged(double v, const char* what) {
    if (std::isfinite(v)) return true;
    SPDLOG_LOGGER_ERROR(app_log(), "setting {}: refused the value {}, which is not finite", what,
                        plain_decimal(v));
    return false;
}

std::tm local_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

AppResult<void> set_recording(CamArgContext& ctx, bool on) {
    std::optional<msg::Msg> to_send;
    edit_state(ctx.store, [&](ServerState& s) {
        // The switch is only ever changed here and by a failure that no newer command has
        // overtaken (the recording thread checks recording_switches), so it always shows the
        // last command that took effect, and comparing against it drops only true repeats.
        if (on == s.is_recording) return;
        SPDLOG_LOGGER_INFO(app_log(), "changed recording value: do_recording={}", on);
        if (!on) {
            // The page sees the recording end with this one change. The frame thread finishes
            // the file when it reaches the stop, which may be behind frames still queued.
            to_send = msg::StopFMF{};
            s.is_recording = false;
            s.recording_filename.reset();
            ++s.recording_switches;
            return;
        }
        std::optional<std::string> name = recording_file_name(s.format_str, local_now());
        if (!name) {
            // The switch stays off: there is no file to record to.
            SPDLOG_LOGGER_ERROR(app_log(), "not recording: the file-name template {} cannot be expanded",
                                debug_quote(s.format_str));
            return;
        }
        s.is_recording = true;
        ++s.recording_switches;
        to_send = msg::StartFMF{std::move(*name), s.recording_framerate, s.recording_switches};
    });
    if (!to_send) return {};
    const bool start = std::holds_alternative<msg::StartFMF>(*to_send);
    return send_msg(ctx.msg_tx, std::move(*to_send), start ? "send StartFMF" : "send StopFMF");
}

AppResult<void> set_exp_config(CamArgContext& ctx, std::string text) {
    auto parsed = image_tracker::tracking_config_from_yaml(text);
    if (!parsed) {
        edit_state(ctx.store,
                   [&](ServerState& s) { s.last_set_exp_config.error_message = parsed.error().description; });
        return {};
    }
    edit_state(ctx.store, [&](ServerState& s) {
        s.last_set_exp_config.buf = text;
        s.last_set_exp_config.error_message.reset();
        s.actual_exp_config_yaml = std::move(text);
    });
    return send_msg(ctx.msg_tx, msg::SetExpConfig{std::move(*parsed)}, "send SetExpConfig");
}

// A camera setting that the state shows as requested (the camera is not read back). A setter
// that fails leaves the state as it was.
template <class Value, class Set, class Show>
void set_camera_value(CamArgContext& ctx, Value value, const char* name, Set set, Show show) {
    if (auto r = (ctx.camera->*set)(value); !r) {
        SPDLOG_LOGGER_ERROR(app_log(), "setting {}: {}", name, r.error().to_debug_text());
        return;
    }
    edit_state(ctx.store, [&](ServerState& s) { show(s, value); });
}

// A camera setting whose mode is read back after it was set.
template <class Set, class Get, class Field>
void set_auto_mode(CamArgContext& ctx, grabline::AutoMode mode, const char* name, Set set, Get get,
                   Field field) {
    if (auto r = (ctx.camera->*set)(mode); !r) {
        SPDLOG_LOGGER_ERROR(app_log(), "setting {}: {}", name, r.error().to_debug_text());
        return;
    }
    auto now = (ctx.camera->*get)();
    if (!now) {
        SPDLOG_LOGGER_ERROR(app_log(), "after setting {}, error getting: {}", name,
                            now.error().to_debug_text());
    }
    const grabline::AutoMode shown = now ? *now : mode;
    edit_state(ctx.store, [&](ServerState& s) { s.*field = shown; });
}

struct Dispatch {
    CamArgContext& ctx;

    AppResult<void> operator()(ca::SetExposureTime c) const {
        if (!finite_or_logged(c.value, "exposure_time")) return {};
        set_camera_value(ctx, c.value, "exposure_time", &grabline::Camera::set_exposure_time,
                         [](ServerState& s, double v) { s.exposure_time.current = v; });
        return {};
    }
    AppResult<void> operator()(ca::SetGain c) const {
        if (!finite_or_logged(c.value, "gain")) return {};
        set_camera_value(ctx, c.value, "gain", &grabline::Camera::set_gain,
                         [](ServerState& s, double v) { s.gain.current = v; });
        return {};
    }
    AppResult<void> operator()(ca::SetExposureAuto c) const {
        set_auto_mode(ctx, c.value, "exposure_auto", &grabline::Camera::set_exposure_auto,
                      &grabline::Camera::exposure_auto, &ServerState::exposure_auto);
        return {};
    }
    AppResult<void> operator()(ca::SetGainAuto c) const {
        set_auto_mode(ctx, c.value, "gain_auto", &grabline::Camera::set_gain_auto,
                      &grabline::Camera::gain_auto, &ServerState::gain_auto);
        return {};
    }
    AppResult<void> operator()(ca::SetIsRecording c) const { return set_recording(ctx, c.value); }
    AppResult<void> operator()(ca::CamArgSetIsTracking c) const {
        edit_state(ctx.store, [&](ServerState& s) { s.is_tracking = c.value; });
        return {};
    }
    AppResult<void> operator()(ca::SetIsSavingTracking c) const {
        std::uint64_t number = 0;
        edit_state(ctx.store, [&](ServerState& s) {
            if (s.is_saving_tracking != c.value) ++s.csv_switches;
            s.is_saving_tracking = c.value;
            number = s.csv_switches;
        });
        return send_msg(ctx.msg_tx, msg::SetIsSavingTracking{c.value, number}, "send SetIsSavingTracking");
    }
    AppResult<void> operator()(ca::CamArgSetExpConfig c) const {
        return set_exp_config(ctx, std::move(c.value));
    }
    AppResult<void> operator()(ca::SetFormatStr c) const {
        // The template goes out in every state event to every page; one that recording would
        // refuse anyway is not kept.
        if (c.value.size() > kMaxFileName) {
            SPDLOG_LOGGER_ERROR(app_log(), "refused a file-name template of {} bytes (at most {})",
                                c.value.size(), kMaxFileName);
            return {};
        }
        edit_state(ctx.store, [&](ServerState& s) { s.format_str = std::move(c.value); });
        return {};
    }
    AppResult<void> operator()(ca::SetRecordingFps c) const {
        edit_state(ctx.store, [&](ServerState& s) { s.recording_framerate = c.value; });
        return {};
    }
    AppResult<void> operator()(ca::SetTriggerMode c) const {
        set_camera_value(ctx, c.value, "trigger_mode", &grabline::Camera::set_trigger_mode,
                         [](ServerState& s, grabline::TriggerMode v) { s.trigger_mode = v; });
        return {};
    }
    AppResult<void> operator()(ca::SetTriggerSelector c) const {
        set_camera_value(ctx, c.value, "trigger_selector", &grabline::Camera::set_trigger_selector,
                         [](ServerState& s, grabline::TriggerSelector v) { s.trigger_selector = v; });
        return {};
    }
    AppResult<void> operator()(ca::DoQuit) const {
        edit_state(ctx.store, [&](ServerState& s) { s.do_quit = true; });
        return {};
    }
};

}  // namespace

std::optional<std::string> recording_file_name(const std::string& format_str, const std::tm& local) {
    if (format_str.empty() || format_str.size() > kMaxFileName) return std::nullopt;
    for (std::size_t i = 0; i < format_str.size(); ++i) {
        if (format_str[i] != '%') continue;
        if (++i == format_str.size()) return std::nullopt;
        if ((format_str[i] == 'E' || format_str[i] == 'O') && i + 1 < format_str.size()) ++i;
        if (kConversions.find(format_str[i]) == std::string_view::npos) return std::nullopt;
    }
    std::vector<char> buf(kMaxFileName + 1);
    std::size_t n = std::strftime(buf.data(), buf.size(), format_str.c_str(), &local);
    if (n == 0) return std::nullopt;
    return std::string(buf.data(), n);
}

AppResult<void> handle_cam_arg(CamArgContext& ctx, CamArg command) {
    SPDLOG_LOGGER_INFO(app_log(), "handling camera command {}", cam_arg_debug_text(command));
    return std::visit(Dispatch{ctx}, std::move(command));
}

asio::awaitable<void> cam_arg_loop(Receiver<CamArg> cam_args, std::shared_ptr<grabline::Camera> camera,
                                   SharedStore store, MsgSender msg_tx) {
    CamArgContext ctx{camera.get(), std::move(store), std::move(msg_tx)};
    for (;;) {
        std::optional<CamArg> command = co_await cam_args.async_recv();
        if (!command) co_return;
        AppResult<void> r = handle_cam_arg(ctx, std::move(*command));
        // Every error here is a message that the frame-processing thread, gone, did not take.
        if (!r) report_fatal_after_peer_and_exit(r.error());
    }
}

asio::awaitable<AppResult<void>> forward_to_camera(nlohmann::json args, Sender<CamArg>& cam_args_tx,
                                                   std::function<bool()> log_refusal) {
    Result<CamArg, CamArgJsonError> command = cam_arg_from_json(std::move(args));
    if (!command) {
        if (!log_refusal || log_refusal())
            SPDLOG_LOGGER_ERROR(app_log(), "could not cast json value to CamArg: {}",
                                command.error().to_debug_text());
        co_return AppResult<void>{};
    }
    SPDLOG_LOGGER_INFO(app_log(), "in cb: {}", cam_arg_debug_text(*command));
    Result<void, SendError<CamArg>> sent = co_await cam_args_tx.async_send(std::move(*command));
    if (!sent) {
        co_return AppResult<void>(fail(Error::from_string("cam_args_tx send error: SendError { .. }")));
    }
    co_return AppResult<void>{};
}

}  // namespace orvale

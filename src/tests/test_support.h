// Small helpers shared by the application's tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <child_process/child_process.h>

#include "grabline/frame.h"
#include "orvale/log.h"
#include "support/text_sink.h"

namespace orvale::testing_support {

// Records every log line while it lives.
class LogRecorder {
public:
    LogRecorder() : sink_(std::make_shared<TextSink>()) { log::add_sink(sink_); }
    ~LogRecorder() { log::remove_sink(sink_); }
    std::string text() { return sink_->text(); }

private:
    std::shared_ptr<TextSink> sink_;
};

// A MONO8 frame of flat grey with one bright square at (x, y).
inline grabline::Frame mono8_frame(std::uint32_t width, std::uint32_t height, std::uint64_t frame_number,
                                   grabline::DateTime host_timestamp, std::uint32_t x = 10,
                                   std::uint32_t y = 10) {
    grabline::Frame f;
    f.frame_number = frame_number;
    f.roi = grabline::FrameROI{0, 0, width, height};
    f.stride = width;
    f.pixel_format = grabline::PixelFormat::mono8();
    f.host_timestamp = host_timestamp;
    f.image_data.assign(static_cast<std::size_t>(width) * height, 60);
    for (std::uint32_t r = y; r < y + 3 && r < height; ++r)
        for (std::uint32_t c = x; c < x + 3 && c < width; ++c) f.image_data[r * width + c] = 250;
    return f;
}

// 21 March 2018, 14:25:30 local time: a fixed clock reading for names made from the time.
inline std::tm fixed_time() {
    std::tm tm{};
    tm.tm_year = 118;
    tm.tm_mon = 2;
    tm.tm_mday = 21;
    tm.tm_hour = 14;
    tm.tm_min = 25;
    tm.tm_sec = 30;
    return tm;
}

// An instant `ms` milliseconds after a fixed start.
inline grabline::DateTime at_ms(std::int64_t ms) {
    grabline::DateTime t;
    t.unix_seconds = 1'700'000'000 + ms / 1000;
    t.nanoseconds = static_cast<std::uint32_t>((ms % 1000) * 1'000'000);
    return t;
}

using child_process::ChildEnd;
using child_process::run_child;

}  // namespace orvale::testing_support

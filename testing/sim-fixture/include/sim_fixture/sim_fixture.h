// Test support for code that runs over the simulated libdc1394: a clean bus per test, the
// sim's call log as lines, and a recorder of log records.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "orvale/log.h"
#include "sim_dc1394/control.h"

namespace sim_fixture {

// The sim's call log, one entry per call. A camera thread may log while it is read: the copy is
// taken again until the buffer held the whole log of that moment, so no line is cut short.
inline std::vector<std::string> call_log() {
    std::string text;
    for (std::size_t size = sim_dc1394_call_log(nullptr, 0);;) {
        text.resize(size + 1);
        const std::size_t whole = sim_dc1394_call_log(text.data(), text.size());
        if (whole <= size) {
            text.resize(whole);
            break;
        }
        size = whole;
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The entries of the call log that start with `prefix`.
inline std::vector<std::string> calls_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : call_log())
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// A camera description with the sim's defaults and the given guid.
inline sim_dc1394_camera camera(std::uint64_t guid) {
    sim_dc1394_camera c;
    sim_dc1394_camera_init(&c);
    c.guid = guid;
    return c;
}

// Records "<target> <level> <message>" for every log record while it lives.
class LogRecorder {
public:
    explicit LogRecorder(std::string_view filter = "trace") : sink_(std::make_shared<Sink>()) {
        orvale::log::add_sink(sink_);
        orvale::log::set_filter_spec(filter);
    }
    ~LogRecorder() {
        orvale::log::remove_sink(sink_);
        orvale::log::set_filter_spec("");
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lk(sink_->lines_mu);
        return sink_->lines;
    }
    // The messages logged under `target`, in order.
    std::vector<std::string> messages(std::string_view target) const {
        std::vector<std::string> out;
        std::string prefix = std::string(target) + " ";
        for (auto& l : lines()) {
            if (l.rfind(prefix, 0) != 0) continue;
            auto level_end = l.find(' ', prefix.size());
            out.push_back(l.substr(level_end + 1));
        }
        return out;
    }
    bool contains(std::string_view target, std::string_view message) const {
        for (auto& m : messages(target))
            if (m == message) return true;
        return false;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex lines_mu;
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string line(msg.logger_name.begin(), msg.logger_name.end());
            auto level = spdlog::level::to_string_view(msg.level);
            line += " ";
            line.append(level.begin(), level.end());
            line += " ";
            line.append(msg.payload.begin(), msg.payload.end());
            std::lock_guard lk(lines_mu);
            lines.push_back(std::move(line));
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

// Starts every test on an empty bus with no failure rules and an empty call log.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_dc1394_reset();
        sim_dc1394_clear_failures();
        sim_dc1394_clear_call_log();
    }
    void TearDown() override { sim_dc1394_reset(); }
};

}  // namespace sim_fixture

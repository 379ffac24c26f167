// Records the log lines of every target while it lives; safe to read while other threads log.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/sinks/base_sink.h>

#include <orvale/log.h>

namespace tracker_test {

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lk(mutex_);
        return text_;
    }
    // The lines so far, which are then forgotten.
    std::string take() {
        std::lock_guard lk(mutex_);
        return std::exchange(text_, {});
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        text_.append(msg.payload.data(), msg.payload.size());
        text_ += '\n';
    }
    void flush_() override {}

private:
    std::string text_;
};

// With a filter spec, the loggers follow it while the recorder lives and "info" after.
struct LogRecorder {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::optional<std::string> filter;
    explicit LogRecorder(std::optional<std::string> filter_spec = std::nullopt)
        : filter(std::move(filter_spec)) {
        orvale::log::add_sink(sink);
        if (filter) orvale::log::set_filter_spec(*filter);
    }
    ~LogRecorder() {
        orvale::log::remove_sink(sink);
        if (filter) orvale::log::set_filter_spec("info");
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;
    std::string text() { return sink->text(); }
    std::string take() { return sink->take(); }
};

}  // namespace tracker_test

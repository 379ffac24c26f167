// Records the log lines of every target while it lives; safe to read while other threads log.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include <orvale/log.h>

namespace ros_test {

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lk(mutex_);
        return text_;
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

struct LogRecorder {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    LogRecorder() { orvale::log::add_sink(sink); }
    ~LogRecorder() { orvale::log::remove_sink(sink); }
    std::string text() { return sink->text(); }
};

}  // namespace ros_test

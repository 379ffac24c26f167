#include "ros/worker.h"

#include <cstring>
#include <thread>

#include <orvale/log.h>

namespace image_tracker::ros_side {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = orvale::log::logger("image_tracker::ros");
    return l;
}

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
    const auto at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &v, sizeof(T));
}

void put_bytes(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
    put(out, static_cast<std::uint32_t>(n));
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

WorkerFailure stop(std::string context, std::string text) {
    SPDLOG_LOGGER_ERROR(log(), "{}: {}", context, text);
    return {std::move(context), std::move(text)};
}

}  // namespace

void encode_ros_image(const RosImage& im, std::vector<std::uint8_t>& out) {
    out.reserve(out.size() + 48 + im.header.frame_id.size() + im.encoding.size() + im.data.size());
    put(out, im.header.seq);
    put(out, im.header.stamp.sec);
    put(out, im.header.stamp.nsec);
    put_bytes(out, im.header.frame_id.data(), im.header.frame_id.size());
    put(out, im.height);
    put(out, im.width);
    put_bytes(out, im.encoding.data(), im.encoding.size());
    put(out, im.is_bigendian);
    put(out, im.step);
    put_bytes(out, im.data.data(), im.data.size());
}

WorkerFailure run_worker(ImageQueue& queue, const WorkerCalls& calls, std::chrono::nanoseconds cycle) {
    bool attached = true;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < cycle) {
            if (!attached) {
                std::this_thread::sleep_until(start + cycle);
                break;
            }
            auto popped = queue.pop_for(cycle);
            if (popped.outcome == ImageQueue::Outcome::Timeout) break;
            if (popped.outcome == ImageQueue::Outcome::Disconnected) {
                SPDLOG_LOGGER_ERROR(log(), "In RosInfo::run(), rx_to_ros channel disconnected. Did PointTracker quit?");
                attached = false;
                break;
            }
            if (auto* req = std::get_if<to_ros::RequestedImage>(&*popped.message)) {
                if (auto r = calls.upload(std::move(req->image)); !r) {
                    queue.close();
                    return stop("set_image", r.error());
                }
            } else {
                auto& periodic = std::get<to_ros::PeriodicImage>(*popped.message);
                if (auto r = calls.publish(periodic.image); !r) {
                    queue.close();
                    return stop("period image", r.error());
                }
            }
        }
        if (auto failure = calls.poll()) {
            queue.close();
            return stop(std::move(failure->context), std::move(failure->text));
        }
    }
}

}  // namespace image_tracker::ros_side

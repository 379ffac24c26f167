// A simulated bus with cameras, the back-end's module and one opened camera.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "grabline_dc1394/module.h"
#include "sim_fixture/sim_fixture.h"

namespace grabline_dc1394::testing {

class Backend : public sim_fixture::SimTest {
protected:
    void TearDown() override {
        stream_.reset();
        camera_.reset();
        module_.reset();
        SimTest::TearDown();
    }

    // Puts the camera on the bus, creates the module and opens it.
    void open(const sim_dc1394_camera& c) {
        ASSERT_GE(sim_dc1394_add_camera(&c), 0);
        auto m = create_module();
        ASSERT_TRUE(m) << m.error().to_text();
        module_ = std::move(m).value();
        auto cam = module_->open_camera((c.vendor ? std::string(c.vendor) : std::string()) + "-" +
                                        std::to_string(c.guid));
        ASSERT_TRUE(cam) << cam.error().to_text();
        camera_ = std::move(cam).value();
    }
    void open_default() { open(sim_fixture::camera(1234)); }
    // Opens the default camera, starts acquisition and takes its frame stream into `stream_`.
    void start_default_stream() {
        open_default();
        ASSERT_TRUE(camera_->acquisition_start());
        auto stream = camera_->frames();
        ASSERT_TRUE(stream) << stream.error().to_text();
        stream_ = std::move(stream).value();
    }

    // Delivers one frame whose bytes start at `seed` and count up; returns the bytes.
    std::vector<std::uint8_t> push(std::uint8_t seed, int index = 0) {
        std::vector<std::uint8_t> bytes(sim_dc1394_frame_bytes(index));
        std::iota(bytes.begin(), bytes.end(), seed);
        EXPECT_EQ(sim_dc1394_push_frame(index, bytes.data(), bytes.size()), SIM_DC1394_FRAME_QUEUED);
        return bytes;
    }

    sim_dc1394_camera_state sim_state(int index = 0) {
        sim_dc1394_camera_state s{};
        EXPECT_EQ(sim_dc1394_get_state(index, &s), 0);
        return s;
    }

    std::unique_ptr<grabline::CameraModule> module_;
    std::unique_ptr<grabline::Camera> camera_;
    std::unique_ptr<grabline::FrameStream> stream_;
};

// The ids of this process's descriptor-waiter threads (a sanitizer may run threads of its own).
inline std::set<int> waiter_thread_ids() {
    std::set<int> ids;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), ::closedir);
    if (!dir) return ids;
    while (const dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "dc1394-waiter") ids.insert(std::atoi(e->d_name));
    }
    return ids;
}

// The printed form of a failed traced call as the back-end wraps it.
inline std::string wrapped_call_failure(const std::string& context,
                                        const std::string& status = "DC1394_FAILURE") {
    return "dc1394 error Error(Msg(\"" + context + "\"), State { next_error: Some(Error(DC1394Error(" +
           status + "), State { next_error: None, backtrace: None })), backtrace: None })";
}

}  // namespace grabline_dc1394::testing

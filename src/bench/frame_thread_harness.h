// The frame-processing thread on its own, for bench_orvale's recording cases: a camera of our own
// hands it frames at a fixed rate, a live view takes every frame it offers, and the shared state
// switches tracking on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

#include "grabline/frame.h"
#include "orvale_app/frame_thread.h"

namespace orvale::bench {

// Noise with two moving bright squares, so that the tracker has points to find; stamped with the
// host's clock now.
grabline::Frame bench_frame(std::uint64_t n, std::uint32_t width, std::uint32_t height);

struct Program {
    MsgSender msg_tx;
    SharedStore store;
    std::thread frame_thread;
    std::thread live_view;

    // Ends the frame thread (its recording finished) and the live view.
    void end();
};

// Starts the frame thread for `width` x `height` MONO8 frames (CSV files in `dir`) and waits
// until tracking is on.
Program start_program(const std::filesystem::path& dir, std::uint32_t width, std::uint32_t height,
                      std::shared_ptr<FrameObserver> observer = nullptr);

}  // namespace orvale::bench

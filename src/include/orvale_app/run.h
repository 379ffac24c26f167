// The program's start-up and event loop.
#pragma once

#include <functional>
#include <memory>

#include "image_tracker/ros_messages.h"
#include "orvale_app/app_error.h"
#include "orvale_app/cli.h"
#include "orvale_app/frame_observer.h"

namespace orvale {

struct RunOptions {
    // Sees every frame the frame-processing thread finishes (benchmarks).
    std::shared_ptr<FrameObserver> frame_observer;
    // Runs on the video-streaming thread before it takes its first frame (tests hold the live
    // view back with it).
    std::function<void()> before_video_streaming;
};

// Opens and starts the camera, starts the frame-processing thread (whose tracker starts the ROS
// side with `ros_starter`), the browser service and its tasks, the video-streaming thread, and
// then runs the event loop on the calling thread for the rest of the process's life. Returns
// only with a start-up error, or when the event loop ends (an error too).
AppResult<void> run(CliArgs args, image_tracker::RosStarter ros_starter, RunOptions options = {});

// The whole program after the process starts: .env, logger, command line, run, and the report
// of an error ("Error: ..." on standard error, status 1). Returns the exit status for the
// paths that end normally; error paths leave through _Exit after flushing.
int orvale_main(int argc, char** argv, image_tracker::RosStarter ros_starter, RunOptions options = {});

}  // namespace orvale

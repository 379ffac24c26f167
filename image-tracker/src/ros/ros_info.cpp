/*
 * Sets up the tracker's ROS side and runs its worker on a detached thread. ros_info_new does the
 * set-up in the caller's thread and gives up at the first step that fails, so the worker is
 * started last, when everything it needs exists. The parts are then split: the RosInfo takes the
 * coordinator clients, the image queue's receiving end and a sender, while the caller gets the
 * opposite ends in RosStartup. Both sides share the RosSideStop record.
 */
#include "image_tracker/ros_info.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <orvale/log.h>
#include <orvale/thread_end.h>

#include "image_tracker/image_queue.h"
#include "ros/coordinator_client.h"
#include "ros/node.h"
#include "ros/ros_log.h"
#include "ros/worker.h"

namespace image_tracker {
namespace {

using ros_side::NodeLinks;
using ros_side::WorkerCalls;
using ros_side::WorkerFailure;

// Everything the ROS worker thread owns.
struct RosInfo {
    std::string ros_cam_name;
    NodeLinks* links;  // lives as long as the process
    roslink::ServiceClient get_and_clear_commands_client;
    roslink::ServiceClient set_image_client;
    roslink::ServiceClient log_message_client;
    orvale::Sender<FromRosMessage> tx_from_ros;
    std::shared_ptr<ImageQueue> rx_to_ros;
    // Shared with the tracker, which names the worker's failure when its hand-off fails.
    std::shared_ptr<RosSideStop> stopped;

    // However the worker ends, the tracker's next hand-off fails.
    ~RosInfo() { rx_to_ros->close(); }

    // The three calls capture `this`, so the RosInfo must stay in place until run_worker returns;
    // ros_thread_main holds it on the heap for that long.
    void run() {
        WorkerCalls calls;
        calls.upload = [this](RosImage image) {
            return roslink::call_set_image(set_image_client, ros_cam_name, image);
        };
        calls.publish = [this](const RosImage& image) {
            std::vector<std::uint8_t> body;
            roslink::encode_ros_image(image, body);
            return links->publish_image(std::move(body));
        };
        // An empty optional means that the update succeeded.
        calls.poll = [this]() -> std::optional<WorkerFailure> {
            auto r = roslink::periodic_update(get_and_clear_commands_client, ros_cam_name, tx_from_ros);
            if (r) return std::nullopt;
            return WorkerFailure{std::string(r.error().context()), ros_side::failure_text(r.error().error)};
        };
        ros_side::run_worker(*rx_to_ros, calls, std::chrono::seconds(1), stopped.get());
    }
};

// Raised before a thread is started; lowered at the end of ros_thread_main, or by ros_info_new
// when the thread could not be started.
std::atomic<int> g_running_workers{0};

void ros_thread_main(std::unique_ptr<RosInfo> info) {
    info->run();
    // Dropping the RosInfo closes the image queue and lets go of the worker's sender and clients.
    info.reset();
    // Comes after the reset, so whoever reads zero knows that the RosInfo is gone and its queue
    // closed.
    --g_running_workers;
}

// Subscriptions, the calibration service and the publisher stay for the process's life, also
// after the worker thread has stopped.
NodeLinks* keep_for_process(std::unique_ptr<NodeLinks> links) {
    // Allocated with new and not deleted, so no static destructor takes the links down at process
    // exit.
    static std::vector<std::unique_ptr<NodeLinks>>* kept = new std::vector<std::unique_ptr<NodeLinks>>();
    static std::mutex mu;
    std::lock_guard lk(mu);
    kept->push_back(std::move(links));
    // The pointer survives later push_backs: a growing vector moves the unique_ptrs, not the
    // NodeLinks they own.
    return kept->back().get();
}

}  // namespace

Result<RosStartup> ros_info_new(const std::string& camera_name, const std::string& version,
                                std::uint32_t width, std::uint32_t height, std::optional<std::uint8_t> bins) {
    std::string ros_cam_name = camera_name;
    // ROS names may not contain '-': "cam-01" becomes "cam_01".
    std::replace(ros_cam_name.begin(), ros_cam_name.end(), '-', '_');

    auto [tx_to_ros, rx_to_ros] = ImageQueue::make();
    auto [tx_from_ros, rx_from_ros] = orvale::make_unbounded_channel<FromRosMessage>();

    const ros_side::NodeInfo node = ORVALE_TRY(ros_side::start_node(ros_side::process_arguments()));
    // Runs before the subscriptions exist, so the parameters are queued ahead of what those
    // deliver.
    ORVALE_TRY(ros_side::read_camera_parameters(ros_cam_name, tx_from_ros));

    const roslink::NodeIdentity identity{node.master_uri, node.full_name, node.host};
    roslink::CoordinatorLink coordinator =
        ORVALE_TRY(roslink::connect_coordinator(identity, ros_cam_name, version, width, height, bins));

    // Needs tx_from_ros, so it has to come before the sender is moved into the RosInfo.
    NodeLinks* links = keep_for_process(ORVALE_TRY(NodeLinks::create(ros_cam_name, tx_from_ros)));

    auto stopped = std::make_shared<RosSideStop>();
    // The values follow the member order of RosInfo. The three clients have the same type, so the
    // compiler would not notice two of them swapped. The name is copied because RosStartup still
    // needs it.
    auto info = std::unique_ptr<RosInfo>(new RosInfo{
        ros_cam_name, links, std::move(coordinator.get_and_clear_commands), std::move(coordinator.set_image),
        std::move(coordinator.log_message), std::move(tx_from_ros), std::move(rx_to_ros), stopped});
    try {
        // Counted before the start, so a worker that ends at once cannot take the count below
        // zero.
        ++g_running_workers;
        std::thread(orvale::ending_on_exception("ROS worker", [info = std::move(info)]() mutable {
            ros_thread_main(std::move(info));
        })).detach();
    } catch (const std::system_error& e) {
        --g_running_workers;
        return orvale::fail(ImageTrackerError::from_string(
            std::string("could not start the ROS worker thread: ") + e.what()));
    }
    return RosStartup{std::move(ros_cam_name), std::move(coordinator.realtime_address), std::move(tx_to_ros),
                      std::move(rx_from_ros), std::move(stopped)};
}

RosStarter ros_info_starter() { return &ros_info_new; }

namespace ros_side {
int running_workers() { return g_running_workers.load(); }
}  // namespace ros_side

}  // namespace image_tracker

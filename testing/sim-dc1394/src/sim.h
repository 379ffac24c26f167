// Internal state of the simulated libdc1394: the bus of cameras, the handles
// given out, the DMA capture rings, the failure rules and the call log. One
// process-wide instance, guarded by one mutex.
#pragma once

#include <dc1394/dc1394.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvale/unique_fd.h"
#include "sim_dc1394/control.h"

// libdc1394 declares the context type but leaves it opaque; the simulation
// needs nothing inside it.
struct __dc1394_t {
    int unused = 0;
};

namespace sim {

constexpr uint32_t feature_count = DC1394_FEATURE_NUM;

struct Capture;
class Producer;

// One buffer of a capture ring: the frame record libdc1394 hands out and the
// memory its image points to.
struct Buffer {
    // Filling: the producer draws into it outside the lock; nobody else touches it.
    enum class Use { Free, Filled, Held, Filling };
    dc1394video_frame_t frame{};
    std::vector<unsigned char> data;
    Use use = Use::Free;
};

// A DMA capture set up on a camera handle. Its read descriptor holds one byte
// per filled buffer, so it is readable exactly while a filled buffer waits.
struct Capture {
    dc1394camera_t* handle = nullptr;
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::deque<uint32_t> filled;  // buffer ids, oldest first
    uint32_t next_fill = 0;       // ring position where the next frame is stored
    orvale::UniqueFd read_fd;
    orvale::UniqueFd write_fd;
    // Closing keeps the write end open (see sim_dc1394_set_quiet_close), so a
    // waiter in select(2) on the read end is not woken by the close.
    bool quiet_close = false;
    bool stopped = false;
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    // Geometry fixed at set-up; every frame of this capture carries it.
    dc1394video_mode_t video_mode{};
    uint32_t width = 0, height = 0, left = 0, top = 0;
    dc1394color_coding_t coding{};
    uint32_t image_bytes = 0;
    uint32_t packet_size = 0;

    ~Capture();
};

// One camera on the simulated bus: its description and the settings it holds.
struct Device {
    sim_dc1394_camera config{};
    std::string vendor, model;
    bool vendor_null = false, model_null = false;

    dc1394video_mode_t video_mode{};
    dc1394color_coding_t coding{};
    dc1394color_filter_t filter{};
    bool little_endian = false;
    uint32_t left = 0, top = 0, width = 0, height = 0;
    uint32_t packet_size = 0;
    bool transmission = false;
    uint32_t iso_speed = 0;
    sim_dc1394_feature features[feature_count]{};  // indexed by id - DC1394_FEATURE_MIN
    sim_dc1394_trigger trigger{};

    std::shared_ptr<Capture> capture;
    std::unique_ptr<Producer> producer;
    uint64_t produced = 0;  // frames made by the producer, the pattern's clock
    int handles_open = 0;
};

// A dc1394camera_t given out by dc1394_camera_new. The public record is what
// the caller sees; the device is null once the bus was reset.
struct Handle {
    dc1394camera_t pub{};
    std::string vendor, model;
    std::shared_ptr<Device> device;
};

struct Rule {
    std::string function;
    unsigned nth = 0;
    int status = 0;
    unsigned seen = 0;
    // When not empty, the rule applies (and counts calls) only while a file exists at this path.
    std::string while_file;
};

struct State {
    std::mutex mutex;
    std::condition_variable frame_ready;  // a frame was stored or a capture stopped
    std::vector<std::shared_ptr<Device>> devices;
    std::map<const dc1394camera_t*, std::unique_ptr<Handle>> handles;
    std::set<const dc1394_t*> contexts;
    std::set<const dc1394camera_list_t*> lists;
    std::vector<Rule> rules;
    std::string log;
    bool log_text = true;  // false: calls are counted, their lines not kept
    std::map<std::string, size_t, std::less<>> counts;
    bool quiet_close = false;
};

// Keeps the write end of a closed quiet capture open until the next reset.
void hold_write_end(orvale::UniqueFd fd);
// Closes the write ends held so far.
void release_held_write_ends();

// The one state, configured from the environment when first used. It is never
// destroyed, so producer threads may outlive main() safely.
State& state();

// Everything below expects state().mutex to be held by the caller.

void log_call(State& s, const std::string& line);
void log_misuse(State& s, const std::string& text);
// The injected status for this call of `function`, if a rule fires.
std::optional<int> take_failure(State& s, const char* function);

// Replaces the bus with the cameras described; stopped producers are handed
// back so the caller joins them after releasing the mutex.
void clear_bus(State& s, std::vector<std::unique_ptr<Producer>>& to_join);
int add_device(State& s, const sim_dc1394_camera& config);

// Cameras described by the ORVALE_SIM_* variables, or an error text naming the
// variable that is invalid.
struct EnvConfig {
    std::vector<sim_dc1394_camera> cameras;
    std::vector<std::string> strings;  // storage for vendor and model texts
    std::string error;
    bool call_log_text = true;  // ORVALE_SIM_CALL_LOG is not "off"
    std::vector<Rule> rules;    // ORVALE_SIM_FAIL, with ORVALE_SIM_FAIL_WHILE
};
void read_env_config(EnvConfig& out);

// Writes the cameras' features and trigger settings as JSON to the file that
// ORVALE_SIM_STATE_FILE names (nothing when it is unset or empty), replacing
// the file whole.
void publish_state(const State& s);

// Sets up a capture on `handle`'s device, or returns the libdc1394 status.
dc1394error_t setup_capture(Handle& handle, uint32_t buffers);
// Stops the device's capture; its producer is handed back for joining.
void stop_capture(State& s, Device& device, std::vector<std::unique_ptr<Producer>>& to_join);
// Stores one frame in the capture's ring; a SIM_DC1394_* result.
int store_frame(State& s, Device& device, const void* data, size_t size);

// Image geometry of a video mode: fixed modes from libdc1394's table, Format_7
// modes from the device's region of interest.
struct ModeInfo {
    uint32_t width = 0, height = 0;
    dc1394color_coding_t coding{};
};
bool fixed_mode_info(dc1394video_mode_t mode, ModeInfo& out);
uint32_t coding_bits(dc1394color_coding_t coding);
bool is_format7(dc1394video_mode_t mode);

// A thread that stores a pattern frame into a device's capture at a fixed rate.
class Producer {
public:
    Producer(std::shared_ptr<Device> device, double frame_rate);
    ~Producer();  // stops and joins; call without holding state().mutex
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

private:
    void run(std::shared_ptr<Device> device, double frame_rate);
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace sim

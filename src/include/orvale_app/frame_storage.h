// Warm image storage for the frames on their way through the program, sized from the first
// frame the camera delivers and bounded by what the process may have, and the recording queue's
// length that follows from it.
//
// The thread that takes frames from the camera copies each into storage from the process's image
// pool. Storage that comes fresh from the system costs a page fault per 4 KiB, more on a busy
// machine than the camera's ring can cover; so every buffer the program's queues can hold at once
// is made (and written once) before the camera's frames flow to the program, and the recording
// queue is no longer than that storage allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace grabline {
class ImageBufferPool;
}

namespace orvale {

// At most this many frames wait for the recording thread, and at most kRecordingQueueBytes of
// them; within that, the queue covers a disk that stalls for kRecordingStallCover at the camera's
// frame rate. A frame that finds the queue full ends the recording.
inline constexpr std::size_t kRecordingQueueFrames = 1000;
inline constexpr std::uint64_t kRecordingQueueBytes = std::uint64_t{1} << 30;
inline constexpr double kRecordingStallCoverSeconds = 2.0;
// The queue never holds fewer, whatever the memory: a shorter one would end recordings at the
// first hiccup of any disk.
inline constexpr std::size_t kMinRecordingQueueFrames = 16;
// Frames on their way through the other queues and threads beside the recording queue.
inline constexpr std::size_t kPoolHeadroomFrames = 64;

// What the process may still take, read at start; each is absent when nothing sets it.
struct MemoryRoom {
    // RLIMIT_AS minus the address space the process maps now.
    std::optional<std::uint64_t> address_space;
    // RLIMIT_DATA minus the data (private writable mappings) the process maps now.
    std::optional<std::uint64_t> data;
    // The memory limit of the process's cgroup minus its use, the tightest over its ancestors.
    std::optional<std::uint64_t> cgroup;
    // The system's MemAvailable.
    std::optional<std::uint64_t> available;
};

// Reads the room from getrlimit, /proc/self/status, /proc/meminfo and the cgroup file system.
MemoryRoom read_memory_room();

// The cgroup part: `proc_self_cgroup` is the text of /proc/self/cgroup, `root` where the cgroup
// file systems are mounted (/sys/fs/cgroup). Version 2 (memory.max, memory.current) and
// version 1 (memory/…/memory.limit_in_bytes, memory.usage_in_bytes) are read.
std::optional<std::uint64_t> cgroup_memory_room(std::string_view proc_self_cgroup,
                                                const std::filesystem::path& root);

// What decided the storage's size.
enum class StorageBound {
    QueueLength,    // the recording queue's own length: the memory is not short
    AddressSpace,   // RLIMIT_AS
    Data,           // RLIMIT_DATA
    Cgroup,         // the cgroup's memory limit
    Available,      // the memory available at start
    SystemRefused,  // the system had no memory for all of it when it was made
};

// How much storage the program keeps and the recording queue's length.
struct FrameStoragePlan {
    // One frame's image bytes as the camera delivers them, padding included.
    std::uint64_t frame_bytes = 0;
    // The camera's frame rate, when it could be measured from the first frames.
    std::optional<double> frames_per_second;
    // Warm buffers kept; none for frames too small for the pool (the allocator reuses those).
    std::size_t storage_frames = 0;
    std::size_t recording_queue_frames = 0;
    StorageBound bound = StorageBound::QueueLength;
    // The room the bound left, in bytes (for the log).
    std::uint64_t bound_room = 0;
    // Buffers that were to be made, when the system refused some of them.
    std::size_t planned_frames = 0;
};

// The storage for frames of `frame_bytes` at `frames_per_second` (none: not known), within
// `room`: the recording queue covers kRecordingStallCoverSeconds of frames (at most
// kRecordingQueueFrames and kRecordingQueueBytes), plus kPoolHeadroomFrames beside it; the
// storage takes at most half of what a limit (RLIMIT_AS, RLIMIT_DATA, the cgroup's) leaves, and
// at most a quarter of the memory available. The queue is as long as the storage kept allows.
FrameStoragePlan plan_frame_storage(std::uint64_t frame_bytes, std::optional<double> frames_per_second,
                                    const MemoryRoom& room);

// The start-up log line: how many frames of storage the program keeps and what decided it.
std::string describe(const FrameStoragePlan& plan);

// Makes a plan's storage in the process's image pool and logs what was made: when the system
// had no memory for all of it, fewer frames and a recording queue shortened to match, which the
// returned plan holds.
FrameStoragePlan make_frame_storage(const FrameStoragePlan& plan);

// The plan for a camera whose rate is now `frames_per_second`, after `current`: the recording
// queue covers kRecordingStallCoverSeconds at that rate within the same caps and the same `room`
// (the one read at start, which the storage already made counts against). Storage once made is
// kept: a lower rate shortens the queue only.
FrameStoragePlan replan_frame_storage(const FrameStoragePlan& current, double frames_per_second,
                                      const MemoryRoom& room);

// The log line of a re-plan: the queue's new length, what it covers, its old length and what
// decided it.
std::string describe_replan(const FrameStoragePlan& plan, std::size_t was_queue_frames);

// Re-plans for `frames_per_second` (replan_frame_storage), makes the storage a longer queue
// needs in `pool` (the process's image pool, where the frames take theirs), and logs the new
// queue when its length changed. Storage the system refuses shortens the queue to what was made,
// as at start. Takes as long as the storage takes to make: never call it on the frame path.
FrameStoragePlan remake_frame_storage(const FrameStoragePlan& current, double frames_per_second,
                                      const MemoryRoom& room, grabline::ImageBufferPool& pool);

}  // namespace orvale

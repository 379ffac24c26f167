/*
 * Decides how many frame buffers to keep and how many frames the recording queue may hold, then
 * makes the buffers in a pool. The plan starts from the queue wanted for the frame size and rate,
 * and is cut down to a share of the memory that process limits, cgroups and the system leave. If
 * the pool cannot make all the buffers, the plan is shortened to what was made. A later replan
 * with a measured rate can lengthen or shorten the queue, but it never lowers the storage count.
 * Each plan carries the reason for its size, which the log texts report.
 */
#include "orvale_app/frame_storage.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "grabline/image_buffers.h"
#include "orvale/log.h"
#include "orvale/parse_int.h"
#include "orvale_app/app_log.h"

namespace orvale {

namespace {

namespace fs = std::filesystem;

// A limit at or above this is no limit (cgroup v1 writes "no limit" as a number near 2^63).
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 60;

// Returns the first line only. An empty file gives an empty text, not none; none means that the
// file could not be opened or read.
std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text;
    std::getline(in, text);
    if (!in && !in.eof()) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> read_number_file(const fs::path& path) {
    auto text = read_small_file(path);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    auto n = parse_unsigned<std::uint64_t>(*text);
    if (!n) return std::nullopt;
    return *n;
}

// The value of a "Name:   123 kB" line of /proc/self/status or /proc/meminfo, in bytes.
std::optional<std::uint64_t> kb_field(const fs::path& path, std::string_view name) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The colon must follow the name directly, so a field whose name merely begins with it
        // does not match. The length test comes first to keep that index in range.
        if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 || line[name.size()] != ':')
            continue;
        std::istringstream fields(line.substr(name.size() + 1));
        std::uint64_t kb = 0;
        // The kernel's kB are units of 1024 bytes: 123 kB gives 125952.
        if (fields >> kb) return kb * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

// What a resource limit leaves beside what the process uses now; none when it is unlimited.
std::optional<std::uint64_t> rlimit_room(int resource, std::optional<std::uint64_t> used) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::uint64_t cur = limit.rlim_cur;
    // When the usage is unknown it counts as zero, so the whole limit is taken as room. A process
    // already past the limit gets 0, where a plain unsigned subtraction would wrap to a huge
    // number.
    const std::uint64_t in_use = used.value_or(0);
    return cur > in_use ? cur - in_use : 0;
}

// The room one cgroup folder's limit leaves, when it sets one.
std::optional<std::uint64_t> folder_room(const fs::path& dir, const char* limit_file,
                                         const char* usage_file) {
    const auto limit_text = read_small_file(dir / limit_file);
    // cgroup v2 writes "max" for no limit.
    if (!limit_text || limit_text->rfind("max", 0) == 0) return std::nullopt;
    const auto limit = read_number_file(dir / limit_file);
    const auto usage = read_number_file(dir / usage_file);
    // Without a readable usage the room cannot be told, so the folder then counts as setting no
    // limit.
    if (!limit || !usage || *limit >= kNoLimit) return std::nullopt;
    return *limit > *usage ? *limit - *usage : 0;
}

// The tightest room over the folder of `cgroup_path` under `base` and its ancestors up to `base`.
// A path that is not there (a cgroup namespace shows the process its own cgroup as the root)
// leaves `base` itself.
std::optional<std::uint64_t> hierarchy_room(const fs::path& base, std::string_view cgroup_path,
                                            const char* limit_file, const char* usage_file) {
    std::vector<std::string> parts;
    std::istringstream split{std::string(cgroup_path)};
    for (std::string part; std::getline(split, part, '/');) {
        // Such a path could lead outside the base folder, so it gives no room figure at all.
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    std::optional<std::uint64_t> room;
    // A cgroup's limit covers its whole subtree, so a parent can be tighter than the process's own
    // folder. For /a/b this looks at base/a/b, base/a and then base, and keeps the smallest room.
    for (;;) {
        fs::path dir = base;
        for (const auto& p : parts) dir /= p;
        std::error_code ec;
        // A missing folder is passed over, and the walk goes on with its parent.
        if (fs::is_directory(dir, ec)) {
            if (auto r = folder_room(dir, limit_file, usage_file)) room = std::min(room.value_or(*r), *r);
        }
        if (parts.empty()) return room;
        parts.pop_back();
    }
}

// Decimal megabytes, rounded to the nearest: 1,500,000 bytes read as 2 MB and 1,499,999 as 1 MB.
std::string megabytes(std::uint64_t bytes) { return fmt::format("{} MB", (bytes + 500'000) / 1'000'000); }

std::string bound_text(const FrameStoragePlan& plan) {
    switch (plan.bound) {
        case StorageBound::QueueLength:
            return fmt::format(
                "the recording queue's length ({:.0f} s of frames, at most {} frames and {} GiB)",
                kRecordingStallCoverSeconds, kRecordingQueueFrames, kRecordingQueueBytes >> 30);
        case StorageBound::AddressSpace:
            return "the address-space limit (RLIMIT_AS): half of the " + megabytes(plan.bound_room) +
                   " it leaves";
        case StorageBound::Data:
            return "the data-size limit (RLIMIT_DATA): half of the " + megabytes(plan.bound_room) +
                   " it leaves";
        case StorageBound::Cgroup:
            return "the cgroup's memory limit: half of the " + megabytes(plan.bound_room) + " it leaves";
        case StorageBound::Available:
            return "the memory available at start: a quarter of " + megabytes(plan.bound_room);
        case StorageBound::SystemRefused:
            return fmt::format("the memory the system gave: {} of {} buffers made", plan.storage_frames,
                               plan.planned_frames);
    }
    return {};
}

}  // namespace

// A system may list v1 and v2 hierarchies side by side, so every line is examined and the tightest
// room wins. No room means that no limit was found.
std::optional<std::uint64_t> cgroup_memory_room(std::string_view proc_self_cgroup, const fs::path& root) {
    std::optional<std::uint64_t> room;
    const auto take = [&](std::optional<std::uint64_t> r) {
        if (r) room = std::min(room.value_or(*r), *r);
    };
    std::istringstream lines{std::string(proc_self_cgroup)};
    for (std::string line; std::getline(lines, line);) {
        // "<hierarchy id>:<controllers>:<path>"
        const auto first = line.find(':');
        // Only the first two colons separate fields; later ones belong to the path.
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = std::string_view(line).substr(second + 1);
        // The v2 line has id 0 and no controllers, as in "0::/user.slice".
        if (id == "0" && controllers.empty()) {
            take(hierarchy_room(root, path, "memory.max", "memory.current"));
            continue;
        }
        std::istringstream names(controllers);
        // A v1 line can name several controllers, as in "cpu,memory"; the whole name must match.
        // The v1 memory files lie in a folder of their own under the root.
        for (std::string name; std::getline(names, name, ',');) {
            if (name == "memory")
                take(hierarchy_room(root / "memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes"));
        }
    }
    return room;
}

// Each figure is none when it cannot be read or sets no limit, and planning then ignores it. The
// kernel counts VmSize against RLIMIT_AS and VmData against RLIMIT_DATA, which is why they are
// paired so.
MemoryRoom read_memory_room() {
    MemoryRoom room;
    room.address_space = rlimit_room(RLIMIT_AS, kb_field("/proc/self/status", "VmSize"));
    room.data = rlimit_room(RLIMIT_DATA, kb_field("/proc/self/status", "VmData"));
    std::ifstream cgroup_file("/proc/self/cgroup");
    std::stringstream cgroup_text;
    cgroup_text << cgroup_file.rdbuf();
    room.cgroup = cgroup_memory_room(cgroup_text.str(), "/sys/fs/cgroup");
    // The kernel's estimate of what can be used without swapping, which includes cache it can
    // reclaim; free memory alone would be too low.
    room.available = kb_field("/proc/meminfo", "MemAvailable");
    return room;
}

// Works in three steps: the queue that is wanted, the bytes the storage may take, then the frame
// counts that fit those bytes. It reserves nothing, so it can be called again whenever the rate or
// the room is known better.
FrameStoragePlan plan_frame_storage(std::uint64_t frame_bytes, std::optional<double> frames_per_second,
                                    const MemoryRoom& room) {
    FrameStoragePlan plan;
    // Keeps the divisions below from dividing by zero.
    plan.frame_bytes = std::max<std::uint64_t>(1, frame_bytes);
    // Written as a negated "greater than" so that NaN is caught too. An unusable rate counts as
    // not measured.
    if (frames_per_second && !(*frames_per_second > 0 && std::isfinite(*frames_per_second)))
        frames_per_second.reset();
    plan.frames_per_second = frames_per_second;

    std::uint64_t queue =
        std::min<std::uint64_t>(kRecordingQueueFrames, kRecordingQueueBytes / plan.frame_bytes);
    // A known rate can only shorten the queue. The product is rounded up so that the queue covers
    // the whole stall time rather than falling a frame short.
    if (frames_per_second)
        queue = std::min<std::uint64_t>(
            queue, static_cast<std::uint64_t>(std::ceil(*frames_per_second * kRecordingStallCoverSeconds)));
    // The minimum comes last and so overrides the byte cap for very large frames. It also keeps
    // the lower bound of the clamp below from exceeding the upper one, which std::clamp requires.
    queue = std::max<std::uint64_t>(queue, kMinRecordingQueueFrames);

    // The bytes the storage may take, and what decided them. Storage beyond what a limit leaves
    // would end the program at the limit; half of the room leaves the other half for everything
    // else the process maps later (its threads' stacks and heaps, the tracker, the network).
    std::uint64_t budget = (queue + kPoolHeadroomFrames) * plan.frame_bytes;
    const auto bound_by = [&](std::optional<std::uint64_t> r, std::uint64_t share, StorageBound why) {
        // Each limit is compared with the budget as already cut, so the tightest one decides and
        // names the reason; on a tie the earlier reason stays. For example, 8 GB of address space
        // gives 4 GB, and 12 GB available then gives 3 GB, which becomes the budget.
        if (r && *r / share < budget) {
            budget = *r / share;
            plan.bound = why;
            plan.bound_room = *r;
        }
    };
    bound_by(room.address_space, 2, StorageBound::AddressSpace);
    bound_by(room.data, 2, StorageBound::Data);
    bound_by(room.cgroup, 2, StorageBound::Cgroup);
    bound_by(room.available, 4, StorageBound::Available);

    const std::uint64_t frames = budget / plan.frame_bytes;
    // The headroom frames are taken off first and the queue gets the rest. The comparison prevents
    // an unsigned wrap when the budget holds fewer frames than the headroom, and the queue still
    // gets its minimum then.
    plan.recording_queue_frames = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        frames > kPoolHeadroomFrames ? frames - kPoolHeadroomFrames : 0, kMinRecordingQueueFrames, queue));
    // Frames below the pool's minimum size get no kept storage, but their queue length is still
    // planned.
    plan.storage_frames =
        plan.frame_bytes < grabline::kImageBufferMinBytes
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(frames, queue + kPoolHeadroomFrames));
    // Stays at the planned count when reserve_storage lowers storage_frames, so that the log can
    // say how many of the planned buffers were made.
    plan.planned_frames = plan.storage_frames;
    return plan;
}

std::string describe(const FrameStoragePlan& plan) {
    const std::string rate =
        plan.frames_per_second
            ? fmt::format("{:.1f} s at {:.0f} frames/s",
                          static_cast<double>(plan.recording_queue_frames) / *plan.frames_per_second,
                          *plan.frames_per_second)
            : std::string("the frame rate not measured");
    const std::string storage =
        plan.frame_bytes < grabline::kImageBufferMinBytes
            ? fmt::format("none kept for frames of {} bytes (the allocator reuses storage that small)",
                          plan.frame_bytes)
            : fmt::format("{} frames of {} bytes ({}) kept", plan.storage_frames, plan.frame_bytes,
                          megabytes(plan.storage_frames * plan.frame_bytes));
    return fmt::format("frame storage: {}; the recording queue holds {} frames ({}); bounded by {}", storage,
                       plan.recording_queue_frames, rate, bound_text(plan));
}

namespace {

// Makes the plan's storage in `pool`; when the system refuses some, the plan holds what was
// made and a queue shortened to match.
FrameStoragePlan reserve_storage(const FrameStoragePlan& planned, grabline::ImageBufferPool& pool) {
    FrameStoragePlan plan = planned;
    // A plan without storage gives made = 0, which is not below its zero count, so it passes
    // through unchanged.
    const std::size_t made = std::min(
        plan.storage_frames, pool.reserve(static_cast<std::size_t>(plan.frame_bytes), plan.storage_frames));
    if (made < plan.storage_frames) {
        plan.bound = StorageBound::SystemRefused;
        plan.storage_frames = made;
        // The upper bound is the queue already planned, so a refusal can shorten the queue but
        // never lengthen it. The minimum holds even when no buffer was made.
        plan.recording_queue_frames =
            std::clamp<std::size_t>(made > kPoolHeadroomFrames ? made - kPoolHeadroomFrames : 0,
                                    kMinRecordingQueueFrames, plan.recording_queue_frames);
    }
    return plan;
}

}  // namespace

FrameStoragePlan replan_frame_storage(const FrameStoragePlan& current, double frames_per_second,
                                      const MemoryRoom& room) {
    FrameStoragePlan plan = plan_frame_storage(current.frame_bytes, frames_per_second, room);
    // The pool keeps what it has made (frames hold and return it), so a shorter queue gives
    // nothing back; the plan says what is kept.
    if (plan.storage_frames < current.storage_frames) {
        plan.storage_frames = current.storage_frames;
        // Raised together with storage_frames, so that both counts describe the storage already
        // kept.
        plan.planned_frames = current.storage_frames;
    }
    return plan;
}

// The old length is passed in because the plan holds only the new one.
std::string describe_replan(const FrameStoragePlan& plan, std::size_t was_queue_frames) {
    const std::string rate =
        plan.frames_per_second
            ? fmt::format("{:.1f} s at the camera's {:.0f} frames/s",
                          static_cast<double>(plan.recording_queue_frames) / *plan.frames_per_second,
                          *plan.frames_per_second)
            : std::string("the frame rate not measured");
    return fmt::format("recording queue: now {} frames ({}), was {} frames; bounded by {}",
                       plan.recording_queue_frames, rate, was_queue_frames, bound_text(plan));
}

FrameStoragePlan remake_frame_storage(const FrameStoragePlan& current, double frames_per_second,
                                      const MemoryRoom& room, grabline::ImageBufferPool& pool) {
    FrameStoragePlan plan = replan_frame_storage(current, frames_per_second, room);
    // The pool is asked only when the plan has grown. The request is for the whole new count, not
    // the increase, and the result is compared with that whole count.
    if (plan.storage_frames > current.storage_frames) plan = reserve_storage(plan, pool);
    // Only a change of queue length is logged; the returned plan may still differ in its storage
    // or rate.
    if (plan.recording_queue_frames == current.recording_queue_frames) return plan;
    if (plan.bound == StorageBound::SystemRefused) {
        SPDLOG_LOGGER_WARN(app_log(), "{}", describe_replan(plan, current.recording_queue_frames));
    } else {
        SPDLOG_LOGGER_INFO(app_log(), "{}", describe_replan(plan, current.recording_queue_frames));
    }
    return plan;
}

// Uses the process-wide pool, and logs the time taken because making many large buffers can be
// slow. The caller must go on with the returned plan, not the one passed in, since a refusal by
// the system changes the counts.
FrameStoragePlan make_frame_storage(const FrameStoragePlan& planned) {
    const auto start = std::chrono::steady_clock::now();
    const FrameStoragePlan plan = reserve_storage(planned, grabline::ImageBufferPool::process_default());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (plan.bound == StorageBound::SystemRefused) {
        SPDLOG_LOGGER_WARN(app_log(), "{} (made in {:.1f} s)", describe(plan), took.count());
    } else {
        SPDLOG_LOGGER_INFO(app_log(), "{} (made in {:.1f} s)", describe(plan), took.count());
    }
    return plan;
}

}  // namespace orvale

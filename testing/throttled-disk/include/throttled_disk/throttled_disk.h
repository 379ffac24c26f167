// A small ext4 file system on a loop device of its own, whose writes (write-back included) the
// block layer holds to a set rate: a slow disk, made where the machine allows it (root, loop
// devices, the cgroup v1 blkio controller). Each one has a device of its own, so tests that run
// at once share nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace throttled_disk {

class ThrottledDisk {
public:
    // Whether the file system keeps a journal. With one, every write that moves a file's
    // modification time takes a journal handle, which waits while the journal commits; on a slow
    // disk a commit waits for the file data it orders to reach the disk, so that wait grows with
    // the data written back and with other writers to the disk beneath, and neither a signal nor
    // the end of the process cuts it. Without one, only the writer's own waits and the write-back
    // are left.
    enum class Journal { kept, none };

    // Makes one of `size_bytes` and checks that its writes are held to about `bytes_per_second`;
    // the reason when that cannot be done here. Whatever was set up is undone on a failure.
    static std::variant<std::unique_ptr<ThrottledDisk>, std::string> make(std::uint64_t size_bytes,
                                                                          std::uint64_t bytes_per_second,
                                                                          Journal journal);

    ThrottledDisk(const ThrottledDisk&) = delete;
    ThrottledDisk& operator=(const ThrottledDisk&) = delete;
    // Lifts the limit, unmounts (lazily when still busy), detaches the device and removes the
    // image and the mount point. Whoever writes there must be gone by then.
    ~ThrottledDisk();

    // Where the file system is mounted.
    const std::filesystem::path& dir() const { return mount_; }

private:
    ThrottledDisk() = default;
    std::string make_steps(std::uint64_t size_bytes, std::uint64_t bytes_per_second, Journal journal);

    std::filesystem::path base_;  // holds the image and the mount point
    std::filesystem::path mount_;
    std::string device_;       // /dev/loopN once attached
    std::string major_minor_;  // once throttled
    bool mounted_ = false;
};

}  // namespace throttled_disk

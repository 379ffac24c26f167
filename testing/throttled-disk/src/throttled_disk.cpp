/*
 * Builds a slow disk out of a sparse image file, a loop device, an ext4 mount and a block-layer
 * write limit, mostly by running system tools through the shell. The factory checks the machine
 * first, then runs the steps in order, and a step that fails returns its reason as text, empty
 * meaning success. Finished steps are recorded in members, and the destructor reads those to undo
 * just what was set up, so it serves both a half-made disk and a whole one.
 */
#include "throttled_disk/throttled_disk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace throttled_disk {

namespace {

namespace fs = std::filesystem;

// The root group's limits: in cgroup v1 the kernel's write-back is charged to the root group.
const fs::path kThrottle = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device";

// Runs `command` through the shell; its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& command) {
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // A non-zero status, from the shell or the command, gives nothing. A command that succeeds
    // silently gives an empty string, so callers testing `!run(...)` test for failure, not for
    // missing output.
    if (::pclose(p) != 0) return std::nullopt;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Writes one rule such as "7:3 1048576"; a rate of 0 removes the device's rule. The flush makes
// the write happen before the stream's state is read, so a refusal by the kernel shows in the
// result.
bool set_limit(const std::string& major_minor, std::uint64_t bytes_per_second) {
    std::ofstream out(kThrottle);
    out << major_minor << ' ' << bytes_per_second << '\n';
    out.flush();
    return static_cast<bool>(out);
}

// The seconds an O_DIRECT write of `bytes` to a new file in `dir` takes, or a negative value.
double direct_write_seconds(const fs::path& dir, std::size_t bytes) {
    const fs::path path = dir / "probe";
    // O_DIRECT goes past the page cache; a buffered write would return once the data was in memory
    // and time nothing of the device. It also needs the aligned block below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    void* block = nullptr;
    if (::posix_memalign(&block, 4096, bytes) != 0) {
        ::close(fd);
        return -1;
    }
    std::memset(block, 0x5a, bytes);
    const auto t0 = std::chrono::steady_clock::now();
    const bool whole = ::write(fd, block, bytes) == static_cast<ssize_t>(bytes);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::free(block);
    ::close(fd);
    ::unlink(path.c_str());
    return whole ? seconds : -1;
}

}  // namespace

std::variant<std::unique_ptr<ThrottledDisk>, std::string> ThrottledDisk::make(std::uint64_t size_bytes,
                                                                              std::uint64_t bytes_per_second,
                                                                              Journal journal) {
    if (::geteuid() != 0) return std::string("not root: loop devices and block throttling need root");
    if (!fs::exists("/dev/loop-control")) return std::string("no loop devices (/dev/loop-control)");
    if (!fs::exists(kThrottle)) return std::string("no cgroup v1 blkio throttling at ") + kThrottle.native();
    std::unique_ptr<ThrottledDisk> disk(new ThrottledDisk);
    std::string why = disk->make_steps(size_bytes, bytes_per_second, journal);
    // Returning the reason destroys `disk`, and its destructor undoes the steps already done.
    if (!why.empty()) return why;
    return disk;
}

std::string ThrottledDisk::make_steps(std::uint64_t size_bytes, std::uint64_t bytes_per_second,
                                      Journal journal) {
    std::string tmpl = (fs::temp_directory_path() / "orvale-slowdisk-XXXXXX").native();
    if (!::mkdtemp(tmpl.data())) return "cannot make a temporary directory";
    base_ = tmpl;
    mount_ = base_ / "mnt";
    const fs::path image = base_ / "image";
    std::error_code ec;
    fs::create_directory(mount_, ec);
    if (ec) return "cannot make the mount point";
    { std::ofstream(image).flush(); }
    if (::truncate(image.c_str(), static_cast<off_t>(size_bytes)) != 0) return "cannot make the disk image";
    const auto device = run("losetup --find --show '" + image.native() + "'");
    if (!device || device->empty()) return "losetup could not attach a loop device";
    device_ = *device;
    const std::string features = journal == Journal::none ? "-O ^has_journal " : "";
    if (!run("mkfs.ext4 -q -F " + features + "'" + device_ + "'")) return "mkfs.ext4 failed on " + device_;
    if (!run("mount '" + device_ + "' '" + mount_.native() + "'")) return "mount of " + device_ + " failed";
    mounted_ = true;
    struct stat st {};
    if (::stat(device_.c_str(), &st) != 0) return "cannot stat " + device_;
    // st_rdev is the device the node stands for; st_dev would be the file system holding the node.
    const std::string mm = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    if (!set_limit(mm, bytes_per_second)) return "cannot write " + kThrottle.native();
    major_minor_ = mm;
    // A quarter second's worth must take at least a fifth of a second, or the limit does not hold.
    const auto quarter = static_cast<std::size_t>(bytes_per_second / 4) & ~std::size_t{4095};
    // For 4000000 bytes per second the probe is 1000000 rounded down to 999424, whole 4096-byte
    // blocks, and should take about 0.25 s. A rate under 16384 rounds to zero bytes and ends in
    // the refusal below, as does a failed probe, which returns -1.
    const double took = direct_write_seconds(mount_, quarter);
    if (took < 0.2) return "the block layer's limit does not hold on " + device_;
    return {};
}

// The order matters: with the limit gone, unmounting flushes leftover data at full speed, and the
// device is detached before its image is deleted. If both unmounts fail, mounted_ stays true and
// the directory is left, since remove_all would otherwise descend into the mounted file system.
ThrottledDisk::~ThrottledDisk() {
    if (!major_minor_.empty()) set_limit(major_minor_, 0);
    if (mounted_)
        mounted_ = !run("umount '" + mount_.native() + "'") && !run("umount -l '" + mount_.native() + "'");
    if (!device_.empty()) run("losetup -d '" + device_ + "'");
    std::error_code ec;
    if (!mounted_ && !base_.empty()) fs::remove_all(base_, ec);
}

}  // namespace throttled_disk

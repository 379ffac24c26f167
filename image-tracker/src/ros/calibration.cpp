#include "ros/calibration.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <orvale/error.h>
#include <orvale/log.h>
#include <orvale/unique_fd.h>

#include "ros/ros_log.h"

#include "orvale/json_writer.h"
#include "ros/body_reader.h"
#include "serialize/yaml_float.h"

namespace image_tracker::ros_side {
namespace {

template <std::size_t N>
bool read_fixed(BodyReader& r, std::array<double, N>& out) {
    auto v = r.doubles(static_cast<std::uint32_t>(N));
    if (!v) return false;
    std::copy(v->begin(), v->end(), out.begin());
    return true;
}

bool reads_as_number(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    double d;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    return ec == std::errc() && end == t.data() + t.size();
}

// The length of a character that a plain scalar cannot hold, when one begins at `t[i]`: a
// control character (YAML refuses most of them anywhere in the file and reads tab and line feed
// as layout), DEL, the C1 controls U+0080 to U+009F (refused, and U+0085 is a line break), and
// the line and paragraph separators U+2028 and U+2029. Zero for any other byte.
std::size_t unreadable_character(std::string_view t, std::size_t i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7f) return 1;
    const auto next = [&](std::size_t k) {
        return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0;
    };
    if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) return 2;
    if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) return 3;
    return 0;
}

bool needs_quotes(std::string_view t) {
    if (t.empty() || t.front() == ' ' || t.back() == ' ' || t.front() == '.') return true;
    static constexpr std::string_view special = "!\"#%&'*,-:<=>?@[\\]{|}`";
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (special.find(static_cast<char>(c)) != std::string_view::npos) return true;
        if (unreadable_character(t, i) != 0) return true;
    }
    static constexpr std::string_view words[] = {
        "y",     "Y",     "yes",   "Yes", "YES", "n",  "N",   "no",  "No",  "NO",   "True", "TRUE", "true",
        "False", "FALSE", "false", "on",  "On",  "ON", "off", "Off", "OFF", "null", "Null", "NULL", "~"};
    for (auto w : words) {
        if (t == w) return true;
    }
    return reads_as_number(t);
}

void write_matrix(std::string& out, std::string_view key, const RosMatrix& m) {
    out += "\n";
    out += key;
    out += ":\n  rows: " + std::to_string(m.rows) + "\n  cols: " + std::to_string(m.cols);
    if (m.data.empty()) {
        out += "\n  data: []";
        return;
    }
    out += "\n  data:";
    for (double v : m.data) out += "\n    - " + yaml_float_text(v);
}

// A failed file operation: "<what>: <the system's text>", with the error number kept.
ImageTrackerError file_error(const std::string& what, int err) {
    return ImageTrackerError(orvale::IoError{err, what + ": " + std::strerror(err)});
}

}  // namespace

Result<CameraCalibration> decode_set_camera_info(std::span<const std::uint8_t> body) {
    BodyReader r(body);
    CameraCalibration c;
    auto fail = [&](const char* field) {
        return orvale::fail(
            ImageTrackerError(kind::WireError{std::string("sensor_msgs/SetCameraInfo request ends inside ") +
                                              field + " (" + std::to_string(body.size()) + " bytes)"}));
    };
    if (!r.scalar<std::uint32_t>() || !r.scalar<std::uint32_t>() || !r.scalar<std::uint32_t>())
        return fail("header");
    auto frame_id = r.string();
    if (!frame_id) return fail("header.frame_id");
    c.frame_id = std::move(*frame_id);
    auto h = r.scalar<std::uint32_t>();
    auto w = r.scalar<std::uint32_t>();
    if (!h || !w) return fail("the image size");
    c.height = *h;
    c.width = *w;
    auto model = r.string();
    if (!model) return fail("distortion_model");
    c.distortion_model = std::move(*model);
    auto d = r.doubles();
    if (!d) return fail("D");
    c.d = std::move(*d);
    if (!read_fixed(r, c.k)) return fail("K");
    if (!read_fixed(r, c.r)) return fail("R");
    if (!read_fixed(r, c.p)) return fail("P");
    for (int i = 0; i < 6; ++i) {
        if (!r.scalar<std::uint32_t>()) return fail("binning and roi");
    }
    if (!r.scalar<std::uint8_t>()) return fail("roi.do_rectify");
    if (!r.at_end()) {
        return orvale::fail(
            ImageTrackerError(kind::WireError{"sensor_msgs/SetCameraInfo request has " +
                                              std::to_string(r.remaining()) + " bytes after its fields"}));
    }
    return c;
}

std::optional<std::string> unstorable_calibration(const CameraCalibration& c) {
    const std::pair<const char*, const std::string*> texts[] = {{"header.frame_id", &c.frame_id},
                                                                {"distortion_model", &c.distortion_model}};
    for (const auto& [field, text] : texts) {
        if (auto bad = orvale::check_utf8(*text))
            return std::string(field) + " is not valid UTF-8: " + bad->text();
    }
    return std::nullopt;
}

RosCameraInfo make_ros_camera_info(const CameraCalibration& c, const std::string& ros_cam_name) {
    RosCameraInfo info;
    info.image_width = c.width;
    info.image_height = c.height;
    info.camera_name = ros_cam_name;
    info.camera_matrix = RosMatrix::create(3, 3, c.k);
    info.distortion_model = c.distortion_model;
    info.distortion_coefficients = RosMatrix::create(1, c.d.size(), c.d);
    info.rectification_matrix = RosMatrix::create(3, 3, c.r);
    info.projection_matrix = RosMatrix::create(3, 4, c.p);
    return info;
}

std::string yaml_text_scalar(std::string_view text) {
    if (!needs_quotes(text)) return std::string(text);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::string_view e = orvale::json::short_escape(c); !e.empty()) {
            out += e;
            continue;
        }
        if (std::size_t n = unreadable_character(text, i); n != 0) {
            // A control character or separator as its code point, so that it neither
            // breaks the line nor makes the file unreadable.
            unsigned code = c;
            if (n == 2) code = static_cast<unsigned char>(text[i + 1]);
            if (n == 3) code = 0x2000u | (static_cast<unsigned char>(text[i + 2]) - 0x80u);
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", code);
            out += buf;
            i += n - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string ros_camera_info_yaml(const RosCameraInfo& info) {
    std::string out = "---";
    out += "\nimage_width: " + std::to_string(info.image_width);
    out += "\nimage_height: " + std::to_string(info.image_height);
    out += "\ncamera_name: " + yaml_text_scalar(info.camera_name);
    write_matrix(out, "camera_matrix", info.camera_matrix);
    out += "\ndistortion_model: " + yaml_text_scalar(info.distortion_model);
    write_matrix(out, "distortion_coefficients", info.distortion_coefficients);
    write_matrix(out, "rectification_matrix", info.rectification_matrix);
    write_matrix(out, "projection_matrix", info.projection_matrix);
    return out;
}

std::optional<std::string> calibration_directory() {
    std::string home;
    if (const char* h = std::getenv("HOME")) {
        home = h;
    } else {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd pw{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) {
            return std::nullopt;
        }
        home = found->pw_dir;
    }
    return home + "/.ros/camera_info";
}

Result<std::string> replace_calibration_file(const std::string& directory, const std::string& ros_cam_name,
                                             std::string_view yaml) {
    // The name becomes one file in the directory, never a path that leads elsewhere.
    if (ros_cam_name.empty() || ros_cam_name == "." || ros_cam_name == ".." ||
        ros_cam_name.find('/') != std::string::npos || ros_cam_name.find('\0') != std::string::npos) {
        return orvale::fail(
            ImageTrackerError::from_string("camera name is not a plain file name: " + ros_cam_name));
    }
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec)
        return orvale::fail(ImageTrackerError(
            orvale::IoError{ec.value(), "could not create " + directory + ": " + ec.message()}));

    std::filesystem::path target = std::filesystem::path(directory) / ros_cam_name;
    target.replace_extension("yaml");

    static std::atomic<unsigned> counter{0};
    orvale::UniqueFd fd;
    std::string temp;
    for (int attempt = 0; attempt < 100 && !fd.is_valid(); ++attempt) {
        temp = target.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd.is_valid() && errno != EEXIST)
            return orvale::fail(file_error("could not create " + temp, errno));
    }
    if (!fd.is_valid())
        return orvale::fail(ImageTrackerError(
            orvale::IoError{EEXIST, "could not create a temporary file beside " + target.string()}));

    auto discard = [&](ImageTrackerError why) {
        ::unlink(temp.c_str());
        return orvale::fail(std::move(why));
    };
    std::size_t done = 0;
    while (done < yaml.size()) {
        ssize_t n = ::write(fd.get(), yaml.data() + done, yaml.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return discard(file_error("could not write " + temp, errno));
        }
        done += static_cast<std::size_t>(n);
    }
    // The sync is where a failure to store the data shows; the file is closed before the rename.
    if (::fsync(fd.get()) != 0) return discard(file_error("could not sync " + temp, errno));
    if (!fd.close()) return discard(file_error("could not close " + temp, errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return discard(file_error("could not rename to " + target.string(), errno));
    }
    return target.string();
}

std::vector<std::uint8_t> encode_set_camera_info_reply(bool success, std::string_view status_message) {
    std::vector<std::uint8_t> out(5 + status_message.size());
    out[0] = success ? 1 : 0;
    const auto n = static_cast<std::uint32_t>(status_message.size());
    std::memcpy(out.data() + 1, &n, 4);
    if (n != 0) std::memcpy(out.data() + 5, status_message.data(), n);
    return out;
}

std::pair<bool, std::string> handle_set_camera_info(std::span<const std::uint8_t> body,
                                                    const std::string& ros_cam_name) {
    // Two requests at once would both replace the same file; one at a time keeps each whole.
    static std::mutex one_at_a_time;
    std::lock_guard lk(one_at_a_time);

    auto calibration = decode_set_camera_info(body);
    if (!calibration) {
        SPDLOG_LOGGER_ERROR(ros_log(), "set_camera_info: {}", calibration.error().to_text());
        throw std::runtime_error("Failed to parse passed arguments");
    }
    // Refused before the file is touched: the earlier calibration stays as it was.
    if (auto why = unstorable_calibration(*calibration)) {
        SPDLOG_LOGGER_ERROR(ros_log(), "set_camera_info: {}", *why);
        return {false, std::move(*why)};
    }
    auto dir = calibration_directory();
    if (!dir) {
        SPDLOG_LOGGER_ERROR(ros_log(), "set_camera_info: no home directory is known");
        return {false, "no home directory is known"};
    }
    auto yaml = ros_camera_info_yaml(make_ros_camera_info(*calibration, ros_cam_name));
    auto written = replace_calibration_file(*dir, ros_cam_name, yaml);
    if (!written) {
        std::string why = written.error().to_text();
        SPDLOG_LOGGER_ERROR(ros_log(), "set_camera_info: {}", why);
        return {false, std::move(why)};
    }
    SPDLOG_LOGGER_INFO(ros_log(), "saved camera calibration to {}", *written);
    return {true, ""};
}

}  // namespace image_tracker::ros_side

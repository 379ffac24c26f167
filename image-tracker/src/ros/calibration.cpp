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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the run at the start of `t` whose characters all satisfy `in_set`.
template <class Pred>
std::size_t run_of(std::string_view t, Pred in_set) {
    std::size_t n = 0;
    while (n < t.size() && in_set(t[n])) ++n;
    return n;
}

// Whether some YAML reader takes the plain text for a number rather than a text. The readers
// differ, so this is their union, after an optional sign: YAML 1.1's binary (0b101), octal (017)
// and hexadecimal (0x1F) integers with underscores, YAML 1.2's octal (0o17), decimal integers
// and floats with underscores (1_000, 1_0.5), sexagesimal ones (1:30, 1:30.5), exponents with
// or without a dot (1.5e3, 1e3), a lone dot with digits (.5, 1.), and .inf and .nan in their three
// spellings. The prefixes are taken in either case, as a reader's integer conversion may.
bool reads_as_yaml_number(std::string_view t) {
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    if (t.empty()) return false;
    static constexpr std::string_view specials[] = {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"};
    for (auto s : specials) {
        if (t == s) return true;
    }
    if (t.size() > 2 && t[0] == '0') {
        std::string_view digits;
        switch (t[1]) {
            case 'b':
            case 'B':
                digits = "01_";
                break;
            case 'o':
            case 'O':
                digits = "01234567_";
                break;
            case 'x':
            case 'X':
                digits = "0123456789abcdefABCDEF_";
                break;
            default:
                break;
        }
        if (!digits.empty()) {
            return run_of(t.substr(2), [&](char c) { return digits.find(c) != std::string_view::npos; }) ==
                   t.size() - 2;
        }
    }
    std::size_t i = 0;
    const bool whole = is_digit(t[0]);
    if (whole) {
        i = run_of(t, [](char c) { return is_digit(c) || c == '_'; });
        // Sexagesimal parts: 1:30:05.
        while (i + 1 < t.size() && t[i] == ':' && is_digit(t[i + 1])) {
            ++i;
            i += run_of(t.substr(i), is_digit);
        }
    }
    bool fraction = false;
    if (i < t.size() && t[i] == '.') {
        fraction = true;
        ++i;
        // YAML 1.1's own pattern lets further dots through (1.2.3).
        i += run_of(t.substr(i), [](char c) { return is_digit(c) || c == '_' || c == '.'; });
    }
    if (!whole && !fraction) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        const std::size_t exponent = run_of(t.substr(i), is_digit);
        if (exponent == 0) return false;
        i += exponent;
    }
    return i == t.size();
}

// Whether the C library reads the text as a number, which also takes inf, nan and infinity in
// any case: some readers convert numbers that way.
bool reads_as_c_number(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    double d;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    return ec == std::errc() && end == t.data() + t.size();
}

// One character of UTF-8 text: its code point and its length in bytes. A byte that does not begin
// a well-formed character (a stray continuation byte, a sequence cut short, an overlong form, a
// surrogate or a value above U+10FFFF) is one character of its own, marked `invalid`.
struct Utf8Char {
    char32_t code = 0;
    std::size_t length = 1;
    bool invalid = false;
};

Utf8Char utf8_char_at(std::string_view t, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(t[i + k]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, false};
    // The lead byte gives the length, its own bits of the code point and the least code point
    // that needs this length (a smaller one is an overlong form).
    std::size_t length = 0;
    char32_t code = 0;
    char32_t least = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
        code = b0 & 0x1fu;
        least = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        code = b0 & 0x0fu;
        least = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        code = b0 & 0x07u;
        least = 0x10000;
    } else {
        return {0, 1, true};
    }
    if (i + length > t.size()) return {0, 1, true};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xc0u) != 0x80) return {0, 1, true};
        code = (code << 6) | (byte(k) & 0x3fu);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return {0, 1, true};
    return {code, length, false};
}

// Whether a character must be written as an escape: the characters outside YAML's printable set
// (the C0 controls, DEL, the C1 controls, U+FFFE and U+FFFF), which readers refuse anywhere in
// the file; tab and line feed, which a plain scalar cannot hold; U+0085, U+2028 and U+2029,
// which YAML 1.1 reads as line breaks; and the byte-order mark, which must not appear inside a
// document.
bool must_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0xfeff || c == 0xfffe ||
           c == 0xffff;
}

bool needs_quotes(std::string_view t) {
    if (t.empty() || t.front() == ' ' || t.back() == ' ' || t.front() == '.') return true;
    static constexpr std::string_view special = "!\"#%&'*,-:<=>?@[\\]{|}`";
    for (std::size_t i = 0; i < t.size();) {
        if (special.find(t[i]) != std::string_view::npos) return true;
        const Utf8Char c = utf8_char_at(t, i);
        if (c.invalid || must_escape(c.code)) return true;
        i += c.length;
    }
    static constexpr std::string_view words[] = {
        "y",     "Y",     "yes",   "Yes", "YES", "n",  "N",   "no",  "No",  "NO",   "True", "TRUE", "true",
        "False", "FALSE", "false", "on",  "On",  "ON", "off", "Off", "OFF", "null", "Null", "NULL", "~"};
    for (auto w : words) {
        if (t == w) return true;
    }
    return reads_as_yaml_number(t) || reads_as_c_number(t);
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
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = utf8_char_at(text, i);
        if (std::string_view e = orvale::json::short_escape(static_cast<unsigned char>(text[i]));
            !c.invalid && !e.empty()) {
            out += e;
        } else if (c.invalid || must_escape(c.code)) {
            // As its code point, so that it neither breaks the line nor makes the file unreadable.
            // A byte that is not UTF-8 cannot be written at all; the replacement character
            // stands for it, so that the file still reads.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c.invalid ? 0xfffdu : static_cast<unsigned>(c.code));
            out += buf;
        } else {
            out += text.substr(i, c.length);
        }
        i += c.length;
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

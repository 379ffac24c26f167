/*
 * Checks how a SetCameraInfo request becomes a calibration file. Requests are built byte by byte
 * from a sample calibration, then decoded, rendered as YAML and stored under a camera name, either
 * step by step or through the handler that does it all. One sample and its expected file text
 * serve as the reference throughout, so the two must change together. The file tests each work in
 * a fresh temporary directory, and those that go through the handler point HOME into it and put it
 * back afterwards. Written text is also read back by independent YAML parsers, so agreement with
 * the expected strings is not the sole proof.
 */
#include "ros/calibration.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <yaml.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace image_tracker::ros_side {
namespace {

namespace fs = std::filesystem;

// Serialises a sensor_msgs/SetCameraInfo request the way a ROS peer does.
struct RequestWriter {
    // The body so far, packed without padding: every field starts where the last one ended,
    // whatever its alignment.
    std::vector<std::uint8_t> out;
    template <class T>
    void put(T v) {
        // The offset is kept rather than a pointer because resize may move the buffer. memcpy then
        // writes at that offset even if it is unaligned for T, in the host's byte order, which
        // matches the ROS wire order on a little-endian machine.
        auto at = out.size();
        out.resize(at + sizeof v);
        std::memcpy(out.data() + at, &v, sizeof v);
    }
    // A string travels as a 32-bit byte count and then its bytes, with no terminator, so an empty
    // one takes four bytes.
    void str(const std::string& s) {
        put(static_cast<std::uint32_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    // Pass counted as true for a variable-length array, which carries a 32-bit element count
    // first. Fixed-size arrays have none, and a count there would shift all the later fields by
    // four bytes.
    void doubles(const std::vector<double>& v, bool counted) {
        if (counted) put(static_cast<std::uint32_t>(v.size()));
        for (double d : v) put(d);
    }
};

// The defaults describe the same calibration as kExampleFile, so a change here needs the same
// change there. The fractions are exact in binary (320.5, 240.25, -0.25, 0.125), which keeps their
// decimal text short and unambiguous.
struct Calib {
    std::string frame_id = "camera_frame";
    std::uint32_t width = 640, height = 480;
    std::string model = "plumb_bob";
    std::vector<double> d{-0.25, 0.125, 0, 0, 0};
    std::vector<double> k{500, 0, 320.5, 0, 500, 240.25, 0, 0, 1};
    std::vector<double> r{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<double> p{500, 0, 320.5, 0, 0, 500, 240.25, 0, 0, 0, 1, 0};
};

// The message has no field tags, so the order of these calls is the format. Height goes before
// width, unlike in Calib; swapping them would still decode, but with the image size turned round.
std::vector<std::uint8_t> request_body(const Calib& c) {
    RequestWriter w;
    w.put<std::uint32_t>(7);  // header.seq
    // header.stamp, as seconds and then nanoseconds.
    w.put<std::uint32_t>(1);
    w.put<std::uint32_t>(2);
    w.str(c.frame_id);
    w.put(c.height);
    w.put(c.width);
    w.str(c.model);
    // Only the distortion array varies in length, so it alone is counted; K, R and P are always 9,
    // 9 and 12 doubles.
    w.doubles(c.d, true);
    w.doubles(c.k, false);
    w.doubles(c.r, false);
    w.doubles(c.p, false);
    for (int i = 0; i < 6; ++i) w.put<std::uint32_t>(0);  // binning x/y, roi offsets and size
    w.put<std::uint8_t>(0);                               // roi.do_rectify
    return w.out;
}

// Goes through the wire form instead of filling the decoded struct directly, so a decoding mistake
// shows up in the YAML tests too.
std::string yaml_of(const Calib& c, const std::string& name = "cam_1") {
    auto decoded = decode_set_camera_info(request_body(c));
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().to_text());
    return ros_camera_info_yaml(make_ros_camera_info(*decoded, name));
}

// Binary mode keeps line ends as they are for exact comparison. A file that cannot be opened reads
// as an empty string, so comparing with non-empty expected text still fails.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text ends right after the last number, with no final newline. example_file_with looks up the
// camera_name and distortion_model lines by their exact text, so they must keep this form.
constexpr const char* kExampleFile = R"(---
image_width: 640
image_height: 480
camera_name: cam_1
camera_matrix:
  rows: 3
  cols: 3
  data:
    - 500
    - 0
    - 320.5
    - 0
    - 500
    - 240.25
    - 0
    - 0
    - 1
distortion_model: plumb_bob
distortion_coefficients:
  rows: 1
  cols: 5
  data:
    - -0.25
    - 0.125
    - 0
    - 0
    - 0
rectification_matrix:
  rows: 3
  cols: 3
  data:
    - 1
    - 0
    - 0
    - 0
    - 1
    - 0
    - 0
    - 0
    - 1
projection_matrix:
  rows: 3
  cols: 4
  data:
    - 500
    - 0
    - 320.5
    - 0
    - 0
    - 500
    - 240.25
    - 0
    - 0
    - 0
    - 1
    - 0)";

TEST(CalibrationYaml, MatchesTheReferenceFileByteForByte) { EXPECT_EQ(yaml_of(Calib{}), kExampleFile); }

// Covers an array with no elements, which is written inline as [] instead of as a block list, and
// numbers whose usual printed form differs from the one wanted here.
TEST(CalibrationYaml, EmptyDistortionAndOddValues) {
    Calib c;
    c.d.clear();
    c.model = "";
    // Expected in turn: 1e-7 as 0.0000001 without an exponent, negative zero as a bare 0, then
    // NaN, inf and -inf. The list must keep nine entries, since K is sent without a count.
    c.k = {500.0, 0.0, 1e-7, -0.0, std::nan(""), INFINITY, -INFINITY, 0.1, 1};
    const std::string y = yaml_of(c);
    EXPECT_THAT(
        y, ::testing::HasSubstr("distortion_model: \"\"\ndistortion_coefficients:\n  rows: 1\n  cols: 0\n"
                                "  data: []\nrectification_matrix:"));
    EXPECT_THAT(y, ::testing::HasSubstr("  data:\n    - 500\n    - 0\n    - 0.0000001\n    - 0\n    - NaN\n"
                                        "    - inf\n    - -inf\n    - 0.1\n    - 1\n"));
    EXPECT_NE(y.back(), '\n');
}

// Both members are C strings, so a text holding a NUL byte cannot go in these tables;
// EveryTextReadsBackWithAYamlParser covers that case.
struct ScalarCase {
    const char* text;
    const char* yaml;
};
// Without this, GoogleTest would show the struct as raw bytes, that is, two pointer values.
// Printing through std::string gives the quoted text with control characters escaped.
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

// Texts with the scalar each is written as. Each is also written as a whole file and read back by
// PyYAML (below), so the table holds only UTF-8 text.
const ScalarCase kTextScalars[] = {
    // Ordinary names stay plain, byte for byte.
    {"plumb_bob", "plumb_bob"},
    {"rational_polynomial", "rational_polynomial"},
    {"equidistant", "equidistant"},
    {"cam_1", "cam_1"},
    {"Basler acA640", "Basler acA640"},
    {"x86_64", "x86_64"},
    {"1st_camera", "1st_camera"},
    {"v1.0", "v1.0"},
    {"inf_cam", "inf_cam"},
    {"0x", "0x"},
    {"0xG1", "0xG1"},
    {"12e", "12e"},
    {"e3", "e3"},
    {"+", "+"},
    {"+abc", "+abc"},
    {"caf\u00e9 \u20ac", "caf\u00e9 \u20ac"},
    {"cam_\U0001F4F7", "cam_\U0001F4F7"},
    {"nbsp\u00a0", "nbsp\u00a0"},
    // Texts that YAML reads as something else, or that a plain scalar cannot hold.
    {"", "\"\""},
    {"rational-polynomial", "\"rational-polynomial\""},
    {" a", "\" a\""},
    {"a ", "\"a \""},
    {"yes", "\"yes\""},
    {"y", "\"y\""},
    {"N", "\"N\""},
    {"Off", "\"Off\""},
    {"True", "\"True\""},
    {"NULL", "\"NULL\""},
    {"~", "\"~\""},
    {"123", "\"123\""},
    {"1.5e3", "\"1.5e3\""},
    {"+7", "\"+7\""},
    {".hidden", "\".hidden\""},
    {"a\"b\\c", "\"a\\\"b\\\\c\""},
    {"tab\there", "\"tab\\there\""},
    {"line\nbreak", "\"line\\nbreak\""},
    {"a:b", "\"a:b\""},
    {"x\x01y", "\"x\\u0001y\""},
    {"bell\x07", "\"bell\\u0007\""},
    {"hash#\x7f", "\"hash#\\u007f\""},
    {"esc\x1b", "\"esc\\u001b\""},
    {"del\x7f", "\"del\\u007f\""},
    {"v\x0b"
     "ff\x0c",
     "\"v\\u000bff\\f\""},
    {"nel\u0085x", "\"nel\\u0085x\""},
    {"csi\u009b2J", "\"csi\\u009b2J\""},
    {"ls\u2028ps\u2029", "\"ls\\u2028ps\\u2029\""},
    // Numbers in the forms of YAML 1.1 and 1.2 readers, and the C library's spellings.
    {"0x1F", "\"0x1F\""},
    {"0X1f", "\"0X1f\""},
    {"0b101", "\"0b101\""},
    {"+0b1_0", "\"+0b1_0\""},
    {"0o17", "\"0o17\""},
    {"017", "\"017\""},
    {"0_7", "\"0_7\""},
    {"08", "\"08\""},
    {"1_000", "\"1_000\""},
    {"+1_000", "\"+1_000\""},
    {"1_0.5", "\"1_0.5\""},
    {"1.", "\"1.\""},
    {"1.2.3", "\"1.2.3\""},
    {"1e3", "\"1e3\""},
    {"1:30", "\"1:30\""},
    {"190:20:30.15", "\"190:20:30.15\""},
    {"+.inf", "\"+.inf\""},
    {"+.INF", "\"+.INF\""},
    {"+.Inf", "\"+.Inf\""},
    {"-.inf", "\"-.inf\""},
    {".NaN", "\".NaN\""},
    {"+.5", "\"+.5\""},
    {"inf", "\"inf\""},
    {"NaN", "\"NaN\""},
    // Characters outside YAML's printable set, and the byte-order mark, as escapes.
    {"a\uFFFEb", "\"a\\ufffeb\""},
    {"\uFFFF", "\"\\uffff\""},
    {"bom\uFEFF", "\"bom\\ufeff\""},
    {"\uFEFF"
     "bom",
     "\"\\ufeffbom\""},
    {"\u00ff\uFFFD\U0010FFFF", "\u00ff\uFFFD\U0010FFFF"},
};

// Bytes that are not UTF-8 cannot be written in YAML at all: each stands as the replacement
// character, so that the file still reads. (The service refuses such a request before writing.)
const ScalarCase kNotUtf8Scalars[] = {
    {"plumb_\xff_bob", "\"plumb_\\ufffd_bob\""},
    {"cut\xc3", "\"cut\\ufffd\""},
    {"over\xc0\xaf", "\"over\\ufffd\\ufffd\""},
    {"sur\xed\xa0\x80", "\"sur\\ufffd\\ufffd\\ufffd\""},
    {"big\xf4\x90\x80\x80", "\"big\\ufffd\\ufffd\\ufffd\\ufffd\""},
};

class YamlScalar : public ::testing::TestWithParam<ScalarCase> {};
TEST_P(YamlScalar, IsPlainOnlyWhenItReadsBackAsThatText) {
    // The comparison includes the quotes, so it also fails on needless quoting: 12e is no number
    // and must stay bare, while 1e3 must be quoted.
    EXPECT_EQ(yaml_text_scalar(GetParam().text), GetParam().yaml);
}
// The prefixes make these suites Texts/YamlScalar and NotUtf8/YamlScalar, apart from the plain
// YamlScalar suite of the TEST below, which does not use this fixture.
INSTANTIATE_TEST_SUITE_P(Texts, YamlScalar, ::testing::ValuesIn(kTextScalars));
INSTANTIATE_TEST_SUITE_P(NotUtf8, YamlScalar, ::testing::ValuesIn(kNotUtf8Scalars));

// Every text, once written, reads back with a YAML parser as that same text: a control character,
// DEL, a C1 control or a line separator written plain would make the whole file unreadable or
// break its line.
TEST(YamlScalar, EveryTextReadsBackWithAYamlParser) {
    // The text with a NUL is given its length, 5, because construction from a bare literal would
    // stop after "nul".
    const std::string texts[] = {"plumb_bob",
                                 "bell\x07",
                                 "esc\x1b[31m",
                                 "a\x08"
                                 "b\x0b\x0c",
                                 "del\x7f",
                                 "nel\u0085",
                                 "\u0085",
                                 "csi\u009b",
                                 "ls\u2028x",
                                 "\"q\u0085\"",
                                 "tab\tx",
                                 std::string("nul\0x", 5),
                                 "caf\u00e9",
                                 "\xef\xbb\xbf"
                                 "bom",
                                 "a\uFFFEb",
                                 "\uFFFF"};
    for (const std::string& text : texts) {
        // The scalar is placed as the value of a one-entry mapping, as in the real file, because
        // what a plain scalar may hold depends on where it stands.
        const std::string doc = "k: " + yaml_text_scalar(text);
        yaml_parser_t parser;
        ASSERT_TRUE(yaml_parser_initialize(&parser));
        // libyaml keeps a pointer to the input and does not copy it, so doc must outlive the
        // parser.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
        std::vector<std::string> scalars;
        bool ok = true;
        for (bool done = false; !done;) {
            yaml_event_t event;
            // A parse error ends the loop without returning, so that the parser is still deleted
            // below and the failure is reported with the document that caused it.
            if (!yaml_parser_parse(&parser, &event)) {
                ok = false;
                break;
            }
            if (event.type == YAML_SCALAR_EVENT) {
                // The explicit length preserves embedded NULs. The copy has to be made before
                // yaml_event_delete frees the value.
                scalars.emplace_back(reinterpret_cast<const char*>(event.data.scalar.value),
                                     event.data.scalar.length);
            }
            // Read before the event is deleted, since deletion clears the event, its type
            // included.
            done = event.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
        }
        yaml_parser_delete(&parser);
        EXPECT_TRUE(ok) << doc;
        // Exactly two scalars, key and value, must come out; a value that broke into further
        // entries would add more.
        EXPECT_EQ(scalars, (std::vector<std::string>{"k", text})) << doc;
    }
}

TEST(CalibrationRequest, BodyOfWrongLengthIsRefused) {
    auto body = request_body(Calib{});
    // The untouched body must decode first, so that the refusals below are due to the changed
    // bytes alone.
    ASSERT_TRUE(decode_set_camera_info(body));
    auto longer = body;
    longer.push_back(0);
    auto r = decode_set_camera_info(longer);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_text(), ::testing::HasSubstr("1 bytes after its fields"));
    // The cuts leave nothing at all, part of header.seq, everything up to the model's length but
    // none of its nine characters (12 + 4 + 12 + 8 + 4 = 40), and a body lacking just its final
    // byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{40}, body.size() - 1}) {
        auto shorter =
            std::vector<std::uint8_t>(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(decode_set_camera_info(shorter)) << cut;
    }
    // A distortion count far beyond the body fails before anything is allocated for it.
    auto huge = body;
    // Seq and stamp (12), frame_id length (4) and text (12), height and width (8), model length
    // (4) and text (9) put the count at byte 49. The sum depends on the default strings in Calib.
    const std::size_t d_count_at = 12 + 4 + 12 + 8 + 4 + 9;
    // At eight bytes per double this count claims about 34 GB.
    const std::uint32_t big = 0xFFFFFFF0u;
    std::memcpy(huge.data() + d_count_at, &big, 4);
    EXPECT_FALSE(decode_set_camera_info(huge));
}

class CalibrationFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/orvale-calib-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

// None of the three directories below root_ exists beforehand. The first text, 5000 bytes, is
// longer than the second, so overwriting without discarding the old content would leave a tail of
// x's.
TEST_F(CalibrationFile, CreatesTheDirectoriesAndReplacesTheWholeFile) {
    const auto dir = (root_ / "home/.ros/camera_info").string();
    auto first = replace_calibration_file(dir, "cam_1", std::string(5000, 'x'));
    ASSERT_TRUE(first) << first.error().to_text();
    EXPECT_EQ(*first, dir + "/cam_1.yaml");
    ASSERT_TRUE(replace_calibration_file(dir, "cam_1", kExampleFile));
    EXPECT_EQ(read_file(*first), kExampleFile);
    // Only the calibration file is left: no temporary files beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(CalibrationFile, NamesThatAreNotPlainFileNamesAreRefused) {
    const auto dir = (root_ / "cal").string();
    for (const char* name : {"", ".", "..", "../escape", "a/b"}) {
        auto r = replace_calibration_file(dir, name, "x");
        ASSERT_FALSE(r) << name;
        EXPECT_THAT(r.error().to_text(), ::testing::HasSubstr("not a plain file name"));
    }
    // Joined to dir without a check, "../escape" would land here, one level above the calibration
    // directory.
    EXPECT_FALSE(fs::exists(root_ / "escape.yaml"));
    // A dot inside the name is the extension's: a.b is stored as a.yaml.
    auto dotted = replace_calibration_file(dir, "a.b", "x");
    ASSERT_TRUE(dotted);
    EXPECT_EQ(*dotted, dir + "/a.yaml");
}

TEST_F(CalibrationFile, DirectoryThatCannotBeMadeFails) {
    // A regular file stands where a directory is needed, so creating anything below it fails with
    // ENOTDIR, even for root, whom a permission-based test would not stop.
    std::ofstream(root_ / "plain-file") << "x";
    auto r = replace_calibration_file((root_ / "plain-file/.ros/camera_info").string(), "cam_1", "x");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_text(), ::testing::HasSubstr("could not create"));
    ASSERT_TRUE(r.error().is<orvale::IoError>());
    EXPECT_EQ(r.error().kind_if<orvale::IoError>()->errnum, ENOTDIR);
}

TEST_F(CalibrationFile, FailedWriteKeepsTheEarlierCalibration) {
    const auto dir = (root_ / "cal").string();
    ASSERT_TRUE(replace_calibration_file(dir, "cam_1", kExampleFile));
    // In a child process, limit file sizes so that the new text cannot be written whole.
    pid_t pid = ::fork();
    // The limit is set in a child because it covers the whole process, and an unprivileged process
    // cannot raise a lowered hard limit again; the remaining tests would inherit it.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exceeding the limit raises SIGXFSZ, which kills the process by default. Once ignored,
        // the write returns an error that the code under test can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // 100 bytes, against the 1000 that the child tries to write.
        rlimit lim{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // The child reports through its exit code, 0 just for the expected error. It leaves by
        // _exit so that it neither runs TearDown, which would delete the parent's directory, nor
        // goes on with other tests.
        auto r = replace_calibration_file(dir, "cam_1", std::string(1000, 'y'));
        ::_exit(!r && r.error().to_text().find("could not write") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has meaning only after a normal exit, so a child killed by a signal must fail
    // the first half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(fs::path(dir) / "cam_1.yaml"), kExampleFile);
    // Text that was partly written must not stay behind as a second file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(CalibrationFile, HandlerRepliesWithTheOutcome) {
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", root_.c_str(), 1);
    // The handler finds its directory through HOME, as .ros/camera_info below it, so HOME must be
    // set before the call.
    auto [ok, text] = handle_set_camera_info(request_body(Calib{}), "cam_1");
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, "");
    EXPECT_EQ(read_file(root_ / ".ros/camera_info/cam_1.yaml"), kExampleFile);

    // HOME now names a regular file, so .ros cannot be made below it. A storing failure like this
    // comes back as a false flag with the error text.
    std::ofstream(root_ / "blocked") << "x";
    ::setenv("HOME", (root_ / "blocked").c_str(), 1);
    auto [ok2, text2] = handle_set_camera_info(request_body(Calib{}), "cam_1");
    EXPECT_FALSE(ok2);
    EXPECT_THAT(text2, ::testing::HasSubstr("could not create"));

    auto body = request_body(Calib{});
    body.pop_back();
    // A body that cannot be decoded is reported by an exception, unlike a storing failure, which
    // is a normal reply.
    EXPECT_THROW(handle_set_camera_info(body, "cam_1"), std::runtime_error);
    ::setenv("HOME", saved_home.c_str(), 1);
}

// The name becomes part of the test's name, so it may contain only letters, digits and
// underscores.
struct TextCase {
    const char* name;
    std::string frame_id;
    std::string model;
    const char* reason;  // null: stored
};
// Takes the temporary directory from CalibrationFile and adds just the parameter interface;
// TestWithParam would bring in a second ::testing::Test base.
class CalibrationText : public CalibrationFile, public ::testing::WithParamInterface<TextCase> {};
// A text that is not UTF-8 cannot be written as YAML: the request is refused and the earlier
// calibration stays in place, byte for byte.
TEST_P(CalibrationText, NotUtf8IsRefusedAndKeepsTheEarlierFile) {
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", root_.c_str(), 1);
    const fs::path file = root_ / ".ros/camera_info/cam_1.yaml";
    // Puts the earlier calibration in place with the default sample, so a refused request must
    // leave exactly kExampleFile.
    ASSERT_TRUE(handle_set_camera_info(request_body(Calib{}), "cam_1").first);

    Calib c;
    // The frame id has no place in the YAML, yet it is checked as well: a bad one is refused even
    // when the model is fine.
    c.frame_id = GetParam().frame_id;
    c.model = GetParam().model;
    auto [ok, text] = handle_set_camera_info(request_body(c), "cam_1");
    ::setenv("HOME", saved_home.c_str(), 1);
    if (GetParam().reason) {
        EXPECT_FALSE(ok);
        EXPECT_THAT(text, ::testing::HasSubstr(GetParam().reason));
        EXPECT_EQ(read_file(file), kExampleFile);
    } else {
        EXPECT_TRUE(ok) << text;
        // The newlines on both sides make this match a whole line, so the accepted non-ASCII model
        // must be written without quotes or escapes.
        EXPECT_THAT(read_file(file), ::testing::HasSubstr("\ndistortion_model: " + c.model + "\n"));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}
// Indexes in the messages count bytes from 0: "plumb_" fills 0 to 5, so the stray byte is at 6,
// and the unfinished character after the nine of "plumb_bob" starts at 9.
INSTANTIATE_TEST_SUITE_P(
    Table, CalibrationText,
    ::testing::Values(
        TextCase{"ModelWithAStrayByte", "camera_frame", "plumb_\xff_bob",
                 "distortion_model is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 6"},
        TextCase{"ModelEndingInsideACharacter", "camera_frame", "plumb_bob\xc3",
                 "distortion_model is not valid UTF-8: incomplete utf-8 byte sequence from index 9"},
        TextCase{"ModelWithAnOverlongSlash", "camera_frame", "a\xc0\xaf",
                 "distortion_model is not valid UTF-8"},
        TextCase{"ModelWithASurrogate", "camera_frame", "a\xed\xa0\x80",
                 "distortion_model is not valid UTF-8"},
        TextCase{"FrameIdNotUtf8", "cam\xfe", "plumb_bob", "header.frame_id is not valid UTF-8"},
        TextCase{"NonAsciiModelIsStored", "kamera_\xc3\xa9", "rational_polynomial_\xc3\xbc", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The output of a command, read whole; the command's exit status must be 0.
std::string command_output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    // With no output returned, the caller still fails, since it requires a line for every stored
    // file.
    if (!pipe) return {};
    std::string out;
    char buf[4096];
    // Reads to the end before pclose; closing the pipe early could stop a command that is still
    // writing.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

// The example file with the given scalars as camera_name's and distortion_model's values.
std::string example_file_with(const std::string& name_scalar, const std::string& model_scalar) {
    std::string file = kExampleFile;
    // The line must be present: find would otherwise return npos and replace would throw
    // std::out_of_range.
    const auto replace = [&](const std::string& line, const std::string& by) {
        file.replace(file.find(line), line.size(), by);
    };
    replace("\ncamera_name: cam_1\n", "\ncamera_name: " + name_scalar + "\n");
    replace("\ndistortion_model: plumb_bob\n", "\ndistortion_model: " + model_scalar + "\n");
    return file;
}

// Each text is stored through the service, once as the distortion model and, where it can name a
// file, once as the camera's name, and each file is read back by PyYAML, as the ROS tools read it:
// every file must read, and each text must come back as that same text, not as a number, a
// boolean or null.
TEST_F(CalibrationFile, EveryWrittenFileReadsBackWithPyYaml) {
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Keyed by the directory name of each case; holds what the Python script should report for
    // camera name and model, in that order.
    std::map<std::string, nlohmann::json> expected;
    // Every stored file gets its own HOME below root_, since all model cases use the name cam_1
    // and would otherwise overwrite one another. A failed ASSERT inside leaves just this lambda,
    // and the loop continues.
    const auto store = [&](const std::string& name, const ScalarCase& c, const std::string& camera) {
        const fs::path home = root_ / name;
        ::setenv("HOME", home.c_str(), 1);
        Calib calib;
        calib.model = c.text;
        auto [ok, text] = handle_set_camera_info(request_body(calib), camera);
        ASSERT_TRUE(ok) << name << ": " << text;
        fs::path file = home / ".ros/camera_info" / camera;
        // Follows the service's rule for dots: the name v1.0 is stored as v1.yaml, while
        // camera_name inside the file stays v1.0.
        file.replace_extension("yaml");
        // When the text itself is the camera name, its expected scalar comes from the table, not
        // from the function being tested.
        const std::string name_scalar = camera == c.text ? c.yaml : yaml_text_scalar(camera);
        EXPECT_EQ(read_file(file), example_file_with(name_scalar, c.yaml)) << name;
        // json::array is needed: a plain brace list of pairs that begin with a string would become
        // an object with the key "str". The tag makes a text read as a number or boolean count as
        // different.
        expected[name] = nlohmann::json::array({{"str", camera}, {"str", c.text}});
    };
    int index = 0;
    for (const ScalarCase& c : kTextScalars) {
        const std::string text = c.text;
        // Directories are numbered rather than named after the text, which may contain spaces or
        // line breaks and would upset the splitting of output lines below.
        const std::string name = "case_" + std::to_string(index++);
        store(name + "_model", c, "cam_1");
        // Leaves out the names that the service refuses as file names; they are still tested as
        // models.
        if (!text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos)
            store(name + "_camera", c, text);
    }
    ::setenv("HOME", saved_home.c_str(), 1);

    // The macro must expand to a string literal, as it is joined to its neighbours at compile
    // time. The script gets root_ and so covers all stored cases in one run.
    const std::string out =
        command_output("/usr/bin/python3 '" ORVALE_READ_CALIBRATION_PY "' '" + root_.string() + "'");
    std::map<std::string, std::set<std::string>> loaders_of;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // A line holds the case name, the loader and then JSON. The JSON is taken as the whole
        // rest of the line because its texts may contain spaces; line breaks inside them are
        // escaped.
        std::istringstream words(line);
        std::string name, loader;
        words >> name >> loader;
        std::string read;
        std::getline(words >> std::ws, read);
        // Checked before expected[name] is used, because that would silently insert a null entry
        // for an unknown name.
        ASSERT_TRUE(expected.contains(name)) << line;
        loaders_of[name].insert(loader);
        EXPECT_EQ(nlohmann::json::parse(read), expected[name]) << name << " " << loader << ": " << read;
    }
    // Catches files for which the script printed nothing, which the loop above cannot notice.
    // Results from other loaders are compared when present but not required.
    for (const auto& [name, value] : expected) {
        EXPECT_TRUE(loaders_of[name].contains("SafeLoader")) << name << " was not read";
    }
}

}  // namespace
}  // namespace image_tracker::ros_side

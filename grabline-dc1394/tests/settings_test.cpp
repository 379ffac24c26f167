// The camera's settings: region of interest, pixel format, exposure, gain, trigger and modes.
#include <gtest/gtest.h>

#include <optional>

#include "backend_fixture.h"

namespace grabline_dc1394::testing {
namespace {

using grabline::AcquisitionMode;
using grabline::AutoMode;
using grabline::PixelFormat;
using grabline::PixelFormatKind;
using sim_fixture::calls_starting;

// Exercises the settings of an opened camera against the simulator. A test usually edits a camera
// description, opens it, then reads or changes settings through camera_ and compares the answers
// with the simulator's state, its call log or the exact error text. The table tests reset the
// simulator and open a new camera for each case, so no setting carries over. The constants here
// are the raw codings and filters written into the descriptions; the back-end turns a coding and
// filter pair into a PixelFormat.
constexpr std::uint32_t MONO8 = 352, RGB8 = 356, MONO16 = 357, RAW8 = 361;
constexpr std::uint32_t RGGB = 512, GBRG = 513, GRBG = 514, BGGR = 515;

using Settings = Backend;

TEST_F(Settings, PixelFormatOfEachCodingAndFilter) {
    struct Case {
        std::uint32_t coding, filter;
        std::optional<PixelFormat> format;
        const char* error;
    };
    // RAW8 alone does not say which Bayer pattern applies, so the filter decides: RAW8 with GBRG
    // gives BayerGBRG8. The value 600 is none of the four named filters and pins the fallback to
    // BayerBGGR8. MONO16 has a format but needs a byte order that the setting alone cannot supply,
    // hence an error.
    const Case cases[] = {
        {MONO8, RGGB, PixelFormat::mono8(), nullptr},
        {RAW8, RGGB, PixelFormat(PixelFormatKind::BayerRGGB8), nullptr},
        {RAW8, GBRG, PixelFormat(PixelFormatKind::BayerGBRG8), nullptr},
        {RAW8, GRBG, PixelFormat(PixelFormatKind::BayerGRBG8), nullptr},
        {RAW8, BGGR, PixelFormat(PixelFormatKind::BayerBGGR8), nullptr},
        {RAW8, 600, PixelFormat(PixelFormatKind::BayerBGGR8), nullptr},
        {MONO16, RGGB, std::nullopt, "cannot determine endian-ness without acquiring frame for MONO16"},
        {RGB8, RGGB, std::nullopt, "unimplemented conversion for DC1394_COLOR_CODING_RGB8"},
    };
    for (const auto& c : cases) {
        sim_dc1394_reset();
        auto cam = sim_fixture::camera(1);
        cam.color_coding = c.coding;
        cam.color_filter = c.filter;
        // Appends RGB8 to the codings the camera lists, so that the RGB8 case selects a listed
        // one. With the three default codings it is stored at index 3 and the count becomes 4.
        cam.color_codings[cam.num_color_codings++] = RGB8;
        open(cam);
        auto f = camera_->pixel_format();
        if (c.format) {
            ASSERT_TRUE(f) << c.coding << " " << c.filter << ": " << f.error().to_text();
            EXPECT_EQ(*f, *c.format) << grabline::to_debug_text(*f);
        } else {
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().to_text(), c.error);
        }
        camera_.reset();
        module_.reset();
    }
}

// The filter is queried whatever the coding is, so a failing filter query fails the whole read,
// even where the result would not depend on it.
TEST_F(Settings, PixelFormatNeedsTheFilterEvenForMono) {
    open_default();
    sim_dc1394_inject_failure("dc1394_format7_get_color_filter", 1, -1);
    EXPECT_EQ(camera_->pixel_format().error().to_text(),
              wrapped_call_failure("while calling dc1394_format7_get_color_filter"));
}

TEST_F(Settings, PossiblePixelFormats) {
    auto cam = sim_fixture::camera(1);
    cam.num_color_codings = 2;
    cam.color_codings[0] = MONO8;
    cam.color_codings[1] = RAW8;
    open(cam);
    auto formats = camera_->possible_pixel_formats();
    ASSERT_TRUE(formats);
    // The result follows the order of the camera's codings. RAW8 contributes one format, the one
    // matching the camera's filter, rather than all four Bayer patterns.
    EXPECT_EQ(*formats,
              (std::vector<PixelFormat>{PixelFormat::mono8(), PixelFormat(PixelFormatKind::BayerRGGB8)}));

    sim_dc1394_reset();
    open(sim_fixture::camera(2));  // MONO8, MONO16, RAW8
    // One coding that cannot be converted fails the whole list; MONO16 is not skipped to return
    // the other two.
    auto with_mono16 = camera_->possible_pixel_formats();
    ASSERT_FALSE(with_mono16);
    EXPECT_EQ(with_mono16.error().to_text(),
              "cannot determine endian-ness without acquiring frame for MONO16");
}

// A Bayer format can be set only if it matches the camera's own filter, which the call cannot
// change. With GBRG, BayerGBRG8 switches the coding to RAW8, while BayerRGGB8 is refused. The
// MONO16 in the failing rows shows that a refused format leaves the coding as it was.
TEST_F(Settings, SetPixelFormat) {
    struct Case {
        PixelFormat format;
        std::uint32_t coding_after;
        const char* error;
    };
    // The camera's filter is GBRG and its coding MONO16 at the start of each case.
    const Case cases[] = {
        {PixelFormat::mono8(), MONO8, nullptr},
        {PixelFormat(PixelFormatKind::BayerGBRG8), RAW8, nullptr},
        {PixelFormat(PixelFormatKind::BayerRGGB8), MONO16, "unexpected filter DC1394_COLOR_FILTER_GBRG"},
        {PixelFormat(PixelFormatKind::BayerBGGR8), MONO16, "unexpected filter DC1394_COLOR_FILTER_GBRG"},
        {PixelFormat::mono16(grabline::Endianness::Little), MONO16, "not yet implemented"},
        {PixelFormat(PixelFormatKind::RGB8), MONO16, "not yet implemented"},
    };
    for (const auto& c : cases) {
        sim_dc1394_reset();
        auto cam = sim_fixture::camera(1);
        cam.color_coding = MONO16;
        cam.color_filter = GBRG;
        open(cam);
        // Limits the count below to calls made by set_pixel_format itself.
        sim_dc1394_clear_call_log();
        auto r = camera_->set_pixel_format(c.format);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_text(), c.error);
        } else {
            EXPECT_TRUE(r) << r.error().to_text();
        }
        // The filter is read once in every case, even for formats that do not use it or end in
        // "not yet implemented".
        EXPECT_EQ(calls_starting("dc1394_format7_get_color_filter").size(), 1u);
        EXPECT_EQ(sim_state().color_coding, c.coding_after) << grabline::to_debug_text(c.format);
        camera_.reset();
        module_.reset();
    }
}

TEST_F(Settings, RegionOfInterest) {
    open_default();
    EXPECT_EQ(*camera_->max_image_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
    EXPECT_EQ(*camera_->roi(), (grabline::FrameROI{0, 0, 640, 480}));
    ASSERT_TRUE(camera_->set_roi(grabline::FrameROI{16, 8, 320, 240}));
    EXPECT_EQ(*camera_->roi(), (grabline::FrameROI{16, 8, 320, 240}));
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold, and libdc1394 takes
    // these values as signed. The check has to come before the conversion, or the width would turn
    // negative.
    auto too_big = camera_->set_roi(grabline::FrameROI{0, 0, 2147483648u, 240});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().to_text(),
              "dc1394 error Error(Msg(\"ROI value out of range: 2147483648\"), State { next_error: None, "
              "backtrace: None "
              "})");
    EXPECT_EQ(*camera_->roi(), (grabline::FrameROI{16, 8, 320, 240}));
}

TEST_F(Settings, ExposureAndGain) {
    auto cam = sim_fixture::camera(1);
    // Features are looked up by id, so the test does not depend on their order in the description.
    // As the reads below show, 423 supplies the exposure and 424 the gain; mode 737 reads back as
    // Continuous and 738 as Once.
    for (std::uint32_t i = 0; i < cam.num_features; ++i) {
        if (cam.features[i].id == 423) {
            cam.features[i].value = 250;
            cam.features[i].min = 10;
            cam.features[i].max = 4000;
            cam.features[i].mode = 737;
        }
        if (cam.features[i].id == 424) {
            cam.features[i].value = 12;
            cam.features[i].min = 0;
            cam.features[i].max = 30;
            cam.features[i].mode = 738;
        }
    }
    open(cam);
    EXPECT_EQ(*camera_->exposure_time(), 250.0);
    EXPECT_EQ(*camera_->exposure_time_range(), (std::pair{10.0, 4000.0}));
    EXPECT_EQ(*camera_->exposure_auto(), AutoMode::Continuous);
    EXPECT_EQ(*camera_->gain(), 12.0);
    EXPECT_EQ(*camera_->gain_range(), (std::pair{0.0, 30.0}));
    EXPECT_EQ(*camera_->gain_auto(), AutoMode::Once);

    // Feature values are whole numbers and the fraction is cut off, not rounded: 100.9 becomes
    // 100, and 7.99 below becomes 7.
    ASSERT_TRUE(camera_->set_exposure_time(100.9));
    EXPECT_EQ(*camera_->exposure_time(), 100.0);
    ASSERT_TRUE(camera_->set_gain(7.99));
    EXPECT_EQ(*camera_->gain(), 7.0);
    for (auto mode : {AutoMode::Off, AutoMode::Once, AutoMode::Continuous}) {
        ASSERT_TRUE(camera_->set_exposure_auto(mode));
        ASSERT_TRUE(camera_->set_gain_auto(mode));
        EXPECT_EQ(*camera_->exposure_auto(), mode);
        EXPECT_EQ(*camera_->gain_auto(), mode);
    }

    // The 1 counts from this injection, not from the start of the test, as earlier exposure reads
    // have already succeeded.
    sim_dc1394_inject_failure("dc1394_feature_get_value", 1, -1);
    EXPECT_EQ(camera_->exposure_time().error().to_text(),
              wrapped_call_failure("while getting feature value"));
}

TEST_F(Settings, TriggerAndAcquisitionModes) {
    auto cam = sim_fixture::camera(1);
    // The trigger mode comes from the on/off state of feature 428, so switching it on here must
    // read back as TriggerMode::On.
    for (std::uint32_t i = 0; i < cam.num_features; ++i)
        if (cam.features[i].id == 428) cam.features[i].is_on = 1;
    open(cam);
    EXPECT_EQ(*camera_->trigger_mode(), grabline::TriggerMode::On);
    EXPECT_EQ(*camera_->trigger_selector(), grabline::TriggerSelector::FrameStart);

    // With an empty log, the check below proves that both refused setters fail before reaching
    // libdc1394, so the camera's trigger cannot be left half changed.
    sim_dc1394_clear_call_log();
    auto set = camera_->set_trigger_mode(grabline::TriggerMode::Off);
    ASSERT_FALSE(set);
    EXPECT_EQ(
        set.error().to_text(),
        "dc1394 error Error(Msg(\"not yet implemented\"), State { next_error: None, backtrace: None })");
    EXPECT_FALSE(camera_->set_trigger_selector(grabline::TriggerSelector::AcquisitionStart));
    EXPECT_TRUE(sim_fixture::call_log().empty());
    EXPECT_EQ(*camera_->trigger_mode(), grabline::TriggerMode::On);

    // Continuous is the one mode this back-end accepts. Setting it succeeds, while the other two
    // fail with an error naming the mode asked for.
    EXPECT_EQ(*camera_->acquisition_mode(), AcquisitionMode::Continuous);
    EXPECT_TRUE(camera_->set_acquisition_mode(AcquisitionMode::Continuous));
    EXPECT_EQ(camera_->set_acquisition_mode(AcquisitionMode::SingleFrame).error().to_text(),
              "unsupported acquisition mode: SingleFrame");
    EXPECT_EQ(camera_->set_acquisition_mode(AcquisitionMode::MultiFrame).error().to_text(),
              "unsupported acquisition mode: MultiFrame");
    // These errors carry the plain text, unlike set_trigger_mode above, whose "not yet
    // implemented" is wrapped as a dc1394 error. Code that compares texts must tell them apart.
    EXPECT_EQ(camera_->spare_op_1().error().to_text(), "not yet implemented");
    EXPECT_EQ(camera_->spare_op_6().error().to_text(), "not yet implemented");
}

}  // namespace
}  // namespace grabline_dc1394::testing

#include "grabline/camera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "orvale/value_names.h"

namespace grabline {
namespace {

// The printed names are the names the readers accept: each reads back to its own value, and a
// text that differs in any byte reads as nothing.
TEST(Settings, NamesReadBackToTheirValues) {
    // The argument serves only to carry the enumeration's type; its value is not used.
    auto each_reads_back = [](auto sample) {
        using E = decltype(sample);
        for (std::size_t i = 0; i < orvale::names_of<E>().size(); ++i) {
            // The index is taken as the value, so the enumerators must count up from 0 in the
            // order of their names.
            const E value = static_cast<E>(i);
            EXPECT_EQ(orvale::value_named<E>(to_debug_text(value)), value) << to_debug_text(value);
        }
    };
    each_reads_back(AutoMode{});
    each_reads_back(TriggerMode{});
    each_reads_back(TriggerSelector{});
    each_reads_back(AcquisitionMode{});
    // "?" is in the list because it is what a value without a name prints as; reading it back must
    // not yield a setting.
    for (std::string_view text : {"off", "Off ", " Off", "", "?", "Continuous\n"})
        EXPECT_EQ(orvale::value_named<AutoMode>(text), std::nullopt) << text;
    // Numbers without a name still print. Giving 3 or 2 a name in these enumerations makes the
    // checks fail.
    EXPECT_EQ(to_debug_text(static_cast<AutoMode>(3)), "?");
    EXPECT_EQ(to_debug_text(static_cast<TriggerMode>(2)), "?");
}

TEST(Error, KindTextsDescriptionsAndPrintedForms) {
    // The three texts differ by kind. For GrablineError the text adds the message while the
    // description is the bare kind name; for LoggerSetupError both are the message alone.
    struct Case {
        Error error;
        const char* text;
        const char* description;
        const char* debug;
    };
    const Case cases[] = {
        {Error::from_str("no frame"), "no frame", "no frame",
         "Error(Msg(\"no frame\"), State { next_error: None, backtrace: None })"},
        {Error::from_kind(SingleFrameError{}), "SingleFrameError", "SingleFrameError",
         "Error(SingleFrameError, State { next_error: None, backtrace: None })"},
        {Error::from_kind(GrablineError{"bus reset"}), "GrablineError: bus reset", "GrablineError",
         "Error(GrablineError(\"bus reset\"), State { next_error: None, backtrace: None })"},
        {Error::from_kind(Timeout{}), "Timeout", "Timeout",
         "Error(Timeout, State { next_error: None, backtrace: None })"},
        {Error::from_kind(LoggerSetupError{"twice"}), "twice", "twice",
         "Error(LoggerSetupError(\"twice\"), State { next_error: None, backtrace: None })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_text(), c.text);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.to_debug_text(), c.debug);
    }
    // Pins the position of two alternatives in the error kind: one inserted ahead of them shifts
    // the index and fails here.
    EXPECT_EQ(Error::from_errno(9).kind().index(), 1u);
    EXPECT_EQ(Error(Timeout{}).kind().index(), 7u);
}

// A camera that implements only what the interface requires, to show the spare places' answer.
class MinimalCamera final : public Camera {
public:
    // The four identity strings share one member that is never assigned, so all are empty. They
    // are returned by reference and need an object that lives as long as the camera.
    const std::string& name() const override { return text_; }
    const std::string& serial() const override { return text_; }
    const std::string& model() const override { return text_; }
    const std::string& vendor() const override { return text_; }
    Result<std::pair<std::uint32_t, std::uint32_t>> max_image_size() const override {
        return std::pair{1u, 1u};
    }
    Result<FrameROI> roi() const override { return FrameROI{}; }
    // The setters store nothing, so the getters go on giving their constants: after set_roi(),
    // roi() is still a default FrameROI.
    Result<void> set_roi(const FrameROI&) override { return {}; }
    Result<PixelFormat> pixel_format() const override { return PixelFormat::mono8(); }
    Result<std::vector<PixelFormat>> possible_pixel_formats() const override {
        return std::vector<PixelFormat>{};
    }
    Result<void> set_pixel_format(PixelFormat) override { return {}; }
    Result<double> exposure_time() const override { return 0.0; }
    Result<std::pair<double, double>> exposure_time_range() const override { return std::pair{0.0, 0.0}; }
    Result<void> set_exposure_time(double) override { return {}; }
    Result<AutoMode> exposure_auto() const override { return AutoMode::Off; }
    Result<void> set_exposure_auto(AutoMode) override { return {}; }
    Result<double> gain() const override { return 0.0; }
    Result<std::pair<double, double>> gain_range() const override { return std::pair{0.0, 0.0}; }
    Result<void> set_gain(double) override { return {}; }
    Result<AutoMode> gain_auto() const override { return AutoMode::Off; }
    Result<void> set_gain_auto(AutoMode) override { return {}; }
    Result<TriggerMode> trigger_mode() const override { return TriggerMode::Off; }
    Result<void> set_trigger_mode(TriggerMode) override { return {}; }
    Result<TriggerSelector> trigger_selector() const override { return TriggerSelector::FrameStart; }
    Result<void> set_trigger_selector(TriggerSelector) override { return {}; }
    Result<AcquisitionMode> acquisition_mode() const override { return AcquisitionMode::Continuous; }
    Result<void> set_acquisition_mode(AcquisitionMode) override { return {}; }
    Result<void> acquisition_start() override { return {}; }
    Result<void> acquisition_stop() override { return {}; }
    // The time limit is ignored: the call fails with Timeout at once, without waiting.
    Result<Frame> next_frame(std::optional<std::uint32_t>) override { return orvale::fail(Error(Timeout{})); }
    Result<std::unique_ptr<FrameStream>> frames() override { return orvale::fail(Error::from_str("none")); }
    Result<std::unique_ptr<FrameStream>> frames_limited(std::uint64_t) override {
        return orvale::fail(Error::from_str("none"));
    }

private:
    std::string text_;
};

TEST(Camera, SparePlacesFailAsNotYetImplemented) {
    MinimalCamera cam;
    // MinimalCamera overrides none of these, so the calls reach what Camera itself provides.
    for (auto op : {&Camera::spare_op_1, &Camera::spare_op_2, &Camera::spare_op_3, &Camera::spare_op_4,
                    &Camera::spare_op_5, &Camera::spare_op_6}) {
        auto r = (cam.*op)();
        // Stops the test here on a success, since there would be no error to read below.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_text(), "not yet implemented");
    }
}

}  // namespace
}  // namespace grabline

namespace grabline {
namespace {

// Finds nothing at first and has its waker woken from another thread, once before and once
// after the waiting side may have gone to sleep; then ends.
class LateStream final : public FrameStream {
public:
    ~LateStream() override {
        // The second waker thread is not joined by poll(), and destroying a std::thread that is
        // still joinable ends the program.
        if (waker_thread_.joinable()) waker_thread_.join();
    }
    Poll poll(const orvale::Waker& waker) override {
        ++polls_;
        if (polls_ == 1) {
            // The waker is captured by copy because the thread may outlive this call and its
            // reference. This wake can come before the caller sleeps, and it must not be lost.
            waker_thread_ = std::thread([waker] { waker.wake(); });
            return NotReady{};
        }
        if (polls_ == 2) {
            // Join first: assigning to a joinable std::thread ends the program. It also means the
            // first wake is over before the second is set up.
            waker_thread_.join();
            waker_thread_ = std::thread([waker] {
                // The delay gives the caller time to fall asleep, so that this wake has to rouse
                // it.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                waker.wake();
            });
            return NotReady{};
        }
        if (polls_ == 3) {
            Frame f;
            f.frame_number = 7;
            return f;
        }
        return StreamEnd{};
    }
    // Touched only by the thread that polls, never by the waker threads, so it needs no lock.
    int polls_ = 0;

private:
    std::thread waker_thread_;
};

TEST(FrameStream, NextBlockingSleepsUntilTheWakerAndNeverReturnsNotReady) {
    LateStream stream;
    Poll first = stream.next_blocking();
    ASSERT_TRUE(std::holds_alternative<Frame>(first));
    EXPECT_EQ(std::get<Frame>(first).frame_number, 7u);
    // One call took in both NotReady answers: polls 1 and 2 gave nothing and poll 3 gave the
    // frame.
    EXPECT_EQ(stream.polls_, 3);
    // The fourth poll ends the stream without a wake.
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(stream.next_blocking()));
}

}  // namespace
}  // namespace grabline

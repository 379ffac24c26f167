// Listing and opening cameras, and the order in which libdc1394 objects are freed.
#include <gtest/gtest.h>

#include "backend_fixture.h"

namespace grabline_dc1394::testing {
namespace {

using sim_fixture::call_log;
using sim_fixture::calls_starting;

// Checks which cameras the module lists and opens, and that failed or finished use leaves no
// libdc1394 handle open. The tests describe simulated cameras, create the module over them, and
// compare results with the simulator's recorded calls. Release order is read through frees(),
// which keeps the log entries containing "free" in call order, so comparing its whole result
// catches a missing, extra or misplaced release. The log accumulates within a test, so tests that
// care about later calls clear it first.
std::vector<std::string> frees() {
    std::vector<std::string> out;
    for (auto& l : call_log())
        if (l.find("free") != std::string::npos) out.push_back(l);
    return out;
}

using Module = Backend;

TEST_F(Module, NoCameraIsAnEmptyList) {
    sim_fixture::LogRecorder rec("info");
    auto m = create_module();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->name(), "dc1394");
    auto infos = (*m)->camera_infos();
    ASSERT_TRUE(infos);
    EXPECT_TRUE(infos->empty());
    EXPECT_TRUE(rec.contains("grabline_dc1394", "0 cameras found"));
    // Assigning a failure destroys the module held in the result, which sets off the release of
    // the context while `m` itself is still in scope. The enumeration list must already be gone by
    // then.
    m = orvale::fail(grabline::Error::from_str("dropped"));
    EXPECT_EQ(frees(), (std::vector<std::string>{"dc1394_camera_free_list", "dc1394_free"}));
    EXPECT_EQ(sim_dc1394_open_handles(), 0);
}

TEST_F(Module, PreparesAndDescribesEachCamera) {
    auto a = sim_fixture::camera(1234);
    a.vendor = "AVT";
    a.model = "Guppy";
    a.max_width = 800;
    a.max_height = 600;
    auto b = sim_fixture::camera(77);
    b.video_mode = 69;  // left in a fixed mode; the module switches it to Format_7 mode 0
    ASSERT_EQ(sim_dc1394_add_camera(&a), 0);
    ASSERT_EQ(sim_dc1394_add_camera(&b), 1);
    sim_fixture::LogRecorder rec("info");
    auto m = create_module();
    ASSERT_TRUE(m) << m.error().to_text();
    EXPECT_EQ(rec.messages("grabline_dc1394"),
              (std::vector<std::string>{"2 cameras found", "  dc1394camera_id_t { unit: 0, guid: 1234 }",
                                        "  dc1394camera_id_t { unit: 0, guid: 77 }"}));
    EXPECT_EQ(calls_starting("dc1394_video_set_mode"),
              (std::vector<std::string>{"dc1394_video_set_mode guid=1234 mode=88",
                                        "dc1394_video_set_mode guid=77 mode=88"}));
    // These come from the maximum size given above, so preparing a camera also sets its region to
    // the full image.
    EXPECT_EQ(sim_state(0).width, 800u);
    EXPECT_EQ(sim_state(0).height, 600u);
    EXPECT_EQ(sim_state(1).video_mode, 88u);
    // The enumeration list is gone once the module exists.
    EXPECT_EQ(frees(), std::vector<std::string>{"dc1394_camera_free_list"});

    for (int round = 0; round < 2; ++round) {  // listing twice gives equal lists
        auto infos = (*m)->camera_infos();
        ASSERT_TRUE(infos);
        ASSERT_EQ(infos->size(), 2u);
        EXPECT_EQ((*infos)[0]->name(), "AVT-1234");
        EXPECT_EQ((*infos)[0]->serial(), "1234");
        EXPECT_EQ((*infos)[0]->model(), "Guppy");
        EXPECT_EQ((*infos)[0]->vendor(), "AVT");
        EXPECT_EQ((*infos)[1]->name(), "Orvale-77");
        EXPECT_EQ((*infos)[1]->serial(), "77");
        EXPECT_EQ((*infos)[1]->model(), "Sim Camera");
    }
}

// The module's state is shared by the opened cameras, so the context may be freed only after the
// last of them is gone. Both prepared cameras are held until then, including guid 5, which is
// never opened here.
TEST_F(Module, OpenedCamerasKeepTheModuleAliveAndFreeInListOrder) {
    auto a = sim_fixture::camera(5);
    auto b = sim_fixture::camera(3);
    ASSERT_EQ(sim_dc1394_add_camera(&a), 0);
    ASSERT_EQ(sim_dc1394_add_camera(&b), 1);
    auto m = create_module();
    ASSERT_TRUE(m);
    auto first = (*m)->open_camera("Orvale-3");
    auto second = (*m)->open_camera("Orvale-3");  // the same libdc1394 camera, opened twice
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ((*first)->name(), "Orvale-3");
    EXPECT_EQ((*first)->serial(), "3");
    EXPECT_EQ((*first)->vendor(), "Orvale");
    EXPECT_EQ((*first)->model(), "Sim Camera");
    // Drops the entry for freeing the enumeration list, which happened during create_module and
    // would otherwise show up in frees() below.
    sim_dc1394_clear_call_log();
    m = orvale::fail(grabline::Error::from_str("dropped"));
    first = orvale::fail(grabline::Error::from_str("dropped"));
    EXPECT_TRUE(frees().empty());
    // Reading a feature shows that the remaining camera still works after the module and its
    // sibling are gone, not merely that nothing was freed.
    EXPECT_TRUE((*second)->exposure_time());
    second = orvale::fail(grabline::Error::from_str("dropped"));
    // Guid 3 was opened twice but is freed once, since both objects share one libdc1394 camera.
    // The order 5, 3 is that of the list, not of opening, and the context comes last.
    EXPECT_EQ(frees(), (std::vector<std::string>{"dc1394_camera_free guid=5", "dc1394_camera_free guid=3",
                                                 "dc1394_free"}));
    EXPECT_EQ(sim_dc1394_open_handles(), 0);
}

TEST_F(Module, CameraThatCannotBePreparedFailsTheModule) {
    auto a = sim_fixture::camera(1);
    auto b = sim_fixture::camera(2);
    ASSERT_EQ(sim_dc1394_add_camera(&a), 0);
    ASSERT_EQ(sim_dc1394_add_camera(&b), 1);
    // The 2 selects the second call: guid 1 is prepared normally and guid 2 fails. Status -19 is
    // what the error text below reports as DC1394_INVALID_VIDEO_MODE.
    sim_dc1394_inject_failure("dc1394_video_set_mode", 2, -19);
    auto m = create_module();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_text(),
              wrapped_call_failure("while setting video mode", "DC1394_INVALID_VIDEO_MODE"));
    // The camera being prepared, then the prepared ones, the list and last the context.
    EXPECT_EQ(frees(), (std::vector<std::string>{"dc1394_camera_free guid=2", "dc1394_camera_free guid=1",
                                                 "dc1394_camera_free_list", "dc1394_free"}));
    EXPECT_EQ(sim_dc1394_open_handles(), 0);
}

// Walks through the steps of creating a module and makes a different one fail in each round.
// SIM_DC1394_SUCCESS_WITHOUT_RESULT covers calls that report no error yet hand back nothing; the
// module must treat that as a failure too, with a text of its own that carries no libdc1394
// status.
TEST_F(Module, EachFailingStepReleasesWhatWasMade) {
    struct Case {
        const char* function;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"dc1394_new", SIM_DC1394_SUCCESS_WITHOUT_RESULT,
         "dc1394 error Error(Msg(\"ffi::dc1394_new() failed\"), State { next_error: None, backtrace: None "
         "})"},
        {"dc1394_camera_enumerate", -1, wrapped_call_failure("while enumerating cameras")},
        {"dc1394_camera_enumerate", SIM_DC1394_SUCCESS_WITHOUT_RESULT,
         "dc1394 error Error(Msg(\"ffi::dc1394_camera_enumerate() failed\"), State { next_error: None, "
         "backtrace: None })"},
        {"dc1394_camera_new", SIM_DC1394_SUCCESS_WITHOUT_RESULT,
         "dc1394 error Error(Msg(\"ffi::dc1394_camera_new() failed\"), State { next_error: None, backtrace: "
         "None })"},
        {"dc1394_video_get_transmission", -1,
         wrapped_call_failure("while calling ffi::dc1394_video_get_transmission()")},
        {"dc1394_video_set_mode", -1, wrapped_call_failure("while setting video mode")},
        {"dc1394_format7_get_max_image_size", -1,
         wrapped_call_failure("while calling dc1394_format7_get_max_image_size")},
        {"dc1394_format7_get_packet_size", -1,
         wrapped_call_failure("while calling dc1394_format7_get_packet_size")},
        {"dc1394_format7_set_roi", -1, wrapped_call_failure("while calling dc1394_format7_set_roi")},
    };
    for (const auto& c : cases) {
        // Starts each round without the previous round's camera, which is why adding one gives
        // index 0 again.
        sim_dc1394_reset();
        auto cam = sim_fixture::camera(9);
        ASSERT_EQ(sim_dc1394_add_camera(&cam), 0);
        sim_dc1394_inject_failure(c.function, 1, c.status);
        auto m = create_module();
        ASSERT_FALSE(m) << c.function;
        EXPECT_EQ(m.error().to_text(), c.text) << c.function;
        // A failure halfway must undo the earlier steps: when dc1394_format7_set_roi fails, for
        // example, the context, the list and the camera already exist.
        EXPECT_EQ(sim_dc1394_open_handles(), 0) << c.function;
    }
}

TEST_F(Module, NameThatMatchesNoCamera) {
    open_default();
    sim_dc1394_clear_call_log();
    for (std::string name : {"", "Orvale-12345", "orvale-1234"}) {
        auto cam = module_->open_camera(name);
        ASSERT_FALSE(cam);
        EXPECT_EQ(cam.error().to_text(), "dc1394 error Error(Msg(\"no camera found with name " + name +
                                             "\"), State { next_error: None, backtrace: None })");
    }
    // The lookup works on the cameras found when the module was made, so an unknown name creates
    // no new libdc1394 camera.
    EXPECT_TRUE(calls_starting("dc1394_camera_new").empty());
}

TEST_F(Module, LastCameraWithTheNameWins) {
    // Two units of one device share its guid, and so its name.
    auto a = sim_fixture::camera(7);
    a.model = "first unit";
    auto b = sim_fixture::camera(7);
    b.unit = 1;
    b.model = "second unit";
    ASSERT_EQ(sim_dc1394_add_camera(&a), 0);
    ASSERT_EQ(sim_dc1394_add_camera(&b), 1);
    auto m = create_module();
    ASSERT_TRUE(m) << m.error().to_text();
    // Listing keeps both entries even though their names are equal; the clash matters just for
    // open_camera, which takes the later one in list order.
    auto infos = (*m)->camera_infos();
    ASSERT_TRUE(infos);
    ASSERT_EQ(infos->size(), 2u);
    EXPECT_EQ((*infos)[0]->name(), (*infos)[1]->name());
    auto cam = (*m)->open_camera("Orvale-7");
    ASSERT_TRUE(cam);
    EXPECT_EQ((*cam)->model(), "second unit");
}

// Byte 0xE9 starts a three-byte sequence in UTF-8, so a text ending there is malformed. Creating
// the module still succeeds, because the text is converted when cameras are listed or opened.
TEST_F(Module, VendorTextThatIsNotUtf8) {
    auto c = sim_fixture::camera(4);
    c.vendor = "Caf\xe9";
    ASSERT_EQ(sim_dc1394_add_camera(&c), 0);
    auto m = create_module();
    ASSERT_TRUE(m);
    auto infos = (*m)->camera_infos();
    ASSERT_FALSE(infos);
    // rfind with position 0 matches at the start of the text alone, making this a prefix check
    // that leaves the details of the decoding error open.
    EXPECT_EQ(infos.error().to_text().rfind("dc1394 error Error(Utf8Error(", 0), 0u)
        << infos.error().to_text();
    // Even the exact bytes of the name do not open the camera: building the name to compare with
    // fails first, so the caller gets the conversion error instead of "no camera found".
    auto cam = (*m)->open_camera("Caf\xe9-4");
    ASSERT_FALSE(cam);
    EXPECT_EQ(cam.error().to_text(), infos.error().to_text());
}

TEST_F(Module, MissingVendorAndModelReadAsEmpty) {
    auto c = sim_fixture::camera(8);
    c.vendor = nullptr;
    c.model = nullptr;
    open(c);
    // The name is the vendor, a hyphen and the guid. With a null vendor the hyphen stays, which
    // leaves "-8".
    EXPECT_EQ(camera_->name(), "-8");
    EXPECT_EQ(camera_->vendor(), "");
    EXPECT_EQ(camera_->model(), "");
}

}  // namespace
}  // namespace grabline_dc1394::testing

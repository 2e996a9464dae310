// ctest label: e2e
// A sensor slower than a frame in 4 s (a long exposure at night), and one
// slow to give its first frame, on the simulated camera: the bound on each
// wait for the camera follows the frame period the driver reports.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "capture_format.h"
#include "support/files.h"
#include "support/multipart.h"
#include "support/run.h"

namespace {

const bool emulated = !std::string_view{FP_EMULATOR}.empty();
// Only a guard against a hanging program, never a measure of speed: beyond
// the longest wait of the cases below.
const int slack_ms = emulated ? 120'000 : 30'000;

// Found in review: the bound on a wait for the camera was 4 s whatever the
// sensor, so a sensor at 5 s a frame, or at a frame a second with its first
// frame after 4.5 s, never streamed: the program ended at the first wait
// with "VIDIOC_DQBUF: no answer from the camera in 4 s" (and the check said
// the sensor's rate was kept up with). Each sensor here must stream two
// whole parts; one that stops (a wait that never ends) must still be let go,
// after the bound its frame period gives, with that bound in the message.
TEST(SlowSensor, StreamsAndIsLetGoOnlyAfterTheBoundItsFramePeriodGives)
{
    struct Case {
        const char *name;
        std::vector<std::string> env;
        int64_t period_ms;  // as the camera's settings above give it
        const char *fail;   // a wait that never ends, or none
        bool first;         // that wait is the first frame's
    };
    const Case cases[] = {
        {"0.2 frames per second", {"CAMSIM_FRAME_MS=5000"}, 5000, "", false},
        {"a frame a second, the first after 4.5 s", {"CAMSIM_FPS=1", "CAMSIM_FIRST_FRAME_MS=4500"}, 1000, "", false},
        {"0.2 frames per second that stops after its first frame",
         {"CAMSIM_FRAME_MS=5000"},
         5000,
         "VIDIOC_DQBUF:never@2",
         false},
        {"a frame a second whose first never comes", {"CAMSIM_FPS=1"}, 1000, "VIDIOC_DQBUF:never@1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const GrabWaitBounds bounds = grab_wait_bounds(c.period_ms);
        const int longest_ms = bounds.first_s * 1000 + slack_ms;
        fp_test::CameraRoot root{"fp_slow"};
        fp_test::RunOptions o;
        o.camsim = true;
        o.timeout_ms = 3 * longest_ms;
        o.ignore_sigpipe = true;
        o.env = {root.env(), "CAMSIM_WIDTH=160", "CAMSIM_HEIGHT=120", "QUERY_STRING="};
        o.env.insert(o.env.end(), c.env.begin(), c.env.end());
        if (*c.fail != '\0')
            o.env.push_back(std::string{"CAMSIM_FAIL="} + c.fail);
        fp_test::Child child{fp_test::build_file("framepusher"), {}, o};
        fp_test::PartReader response{child};
        ASSERT_TRUE(response.header()) << response.error() << child.err();
        if (*c.fail == '\0') {
            for (int part = 0; part < 2; ++part)
                ASSERT_TRUE(response.next(longest_ms)) << "part " << part << ": " << response.error() << "\n"
                                                       << child.err().substr(0, 2000);
            child.kill(SIGKILL);
            const fp_test::RunResult r = child.wait(slack_ms);
            EXPECT_EQ(r.signal, SIGKILL) << "ended by itself: status " << r.status << "\n" << r.err_tail();
            continue;
        }
        const int parts = c.first ? 0 : 1;
        for (int part = 0; part < parts; ++part)
            ASSERT_TRUE(response.next(longest_ms)) << response.error() << "\n" << child.err().substr(0, 2000);
        const fp_test::RunResult r = child.wait(longest_ms);
        ASSERT_FALSE(r.timed_out) << "the program still waits for the camera";
        EXPECT_TRUE(r.exited(255)) << "status " << r.status << " signal " << r.signal;
        const int bound_s = c.first ? bounds.first_s : bounds.frame_s;
        EXPECT_TRUE(r.err.ends_with("VIDIOC_DQBUF: no answer from the camera in " + std::to_string(bound_s) + " s\n"))
            << r.err_tail();
        EXPECT_FALSE(root.lock_left());
    }
}

}  // namespace

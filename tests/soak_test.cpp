// ctest label: e2e
// Soak: the whole program streaming at full speed on the simulated camera
// (no frame clock), its resident memory and open descriptors sampled from
// /proc along the way. After the first frames neither may grow: one frame's
// allocations are freed by the next, and nothing is opened per frame.
//
// FP_SOAK_FRAMES sets the number of frames (default 20000, 5000 in the
// sanitizer build). Prints one line of figures (scripts/reliability.sh).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/multipart.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

constexpr int samples = 20;
// The frame after which the program counts as settled: the chunk list and
// the allocator's arenas have reached their working size.
constexpr long settled_frame = 200;
// What the allocator may move between samples without any leak: a few pages
// of the chunk list's high-water mark. A leak of even 64 bytes per frame
// passes this within a few thousand frames.
constexpr long rss_slack_kb = 64;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizer_build = true;  // its quarantine keeps freed memory resident
constexpr long default_frames = 5000;
#else
constexpr bool sanitizer_build = false;
constexpr long default_frames = 20000;
#endif

struct Sample {
    long frame;
    long rss_kb;
    long fds;
};

long rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:"))
            return std::atol(line.c_str() + 6);
    return -1;
}

long open_fds(pid_t pid)
{
    long n = 0;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace

TEST(Soak, MemoryAndDescriptorsStayFlatAfterTheFirstFrames)
{
    if (!std::string_view{FP_EMULATOR}.empty())
        GTEST_SKIP() << "under the emulator /proc shows the emulator, not the program";
    const char *env_frames = getenv("FP_SOAK_FRAMES");
    const long frames = env_frames ? std::atol(env_frames) : default_frames;
    ASSERT_GT(frames, settled_frame);

    const fp_test::CameraRoot root{"fp_soak"};
    fp_test::RunOptions o;
    o.camsim = true;
    o.env = {root.env(), "CAMSIM_FPS=0", "QUERY_STRING="};
    fp_test::Child child{fp_test::build_file("framepusher"), {}, o};

    fp_test::PartReader response{child};
    ASSERT_TRUE(response.header(30'000)) << response.error();
    long done = 0;
    std::vector<Sample> taken;
    const long step = (frames - settled_frame) / samples;
    long next_sample = 1;
    while (done < frames) {
        if (!response.next(30'000))
            break;
        done = response.parts();
        if (done >= next_sample) {
            taken.push_back({done, rss_kb(child.pid()), open_fds(child.pid())});
            next_sample = taken.size() == 1 ? settled_frame : next_sample + step;
        }
    }
    child.kill(SIGKILL);
    const fp_test::RunResult r = child.wait(30'000);
    ASSERT_EQ(done >= frames, true) << "stream ended after " << done << " parts (" << response.error() << "):\n"
                                    << r.err_tail();
    ASSERT_GE(taken.size(), 3u);

    const Sample &first = taken.front();
    const Sample &settled = taken[1];
    const Sample &last = taken.back();
    long rss_max = 0, fds_max = 0;
    for (size_t i = 1; i < taken.size(); ++i) {
        rss_max = std::max(rss_max, taken[i].rss_kb);
        fds_max = std::max(fds_max, taken[i].fds);
    }
    printf(
        "soak: %ld frames; resident kB: %ld at frame %ld, %ld at frame %ld, %ld at frame %ld "
        "(largest after settling %ld); descriptors: %ld, %ld, %ld (largest %ld)\n",
        done, first.rss_kb, first.frame, settled.rss_kb, settled.frame, last.rss_kb, last.frame, rss_max, first.fds,
        settled.fds, last.fds, fds_max);
    fflush(stdout);

    for (size_t i = 1; i < taken.size(); ++i) {
        SCOPED_TRACE("sample at frame " + std::to_string(taken[i].frame));
        EXPECT_EQ(taken[i].fds, settled.fds) << "descriptors opened per frame";
        if (!sanitizer_build) {
            EXPECT_LE(taken[i].rss_kb, settled.rss_kb + rss_slack_kb) << "resident memory grows";
        }
    }
}

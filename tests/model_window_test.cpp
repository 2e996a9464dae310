// ctest label: unit
// The camera model's test of two rounds (bench/model_window.h): a round
// that began at another phase of the sensor's clock is the same round; a
// part lost, a frame shown late or a window the viewer did not see whole
// is not.
#include "bench/model_window.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using fp_bench::SeenPart;

constexpr int64_t ms = 1000000;
constexpr unsigned fps = 15;
constexpr double period_ms = 1000.0 / fps;
constexpr int64_t period = 1000 * ms / fps;
constexpr int64_t sensor_start = 5000 * ms;
constexpr long warm_up_ms = 1000, run_ms = 8000;

// What a viewer records of a sensor at 15 frames per second and a program
// that shows a frame every cycle frames (1: every frame; 1.7: one that cannot
// keep up), its cycle at phase (of a frame) when the sensor starts. Every
// part but that of the frame lost arrives age_ms after its exposure ended
// (plus a few microseconds that differ from frame to frame, as they do in
// the box); the viewer keeps what arrives between its start, from_ms after
// the sensor's, and the end of its recording.
struct Round {
    double from_ms = 900;
    double for_ms = 8400;
    double cycle = 1;
    double phase = 0;
    long long lost = -1;
    double age_ms = 17.3;
};

std::vector<SeenPart> record(const Round &r)
{
    std::vector<SeenPart> seen;
    const int64_t from = sensor_start + int64_t(r.from_ms * ms), to = from + int64_t(r.for_ms * ms);
    for (long long k = 0;; k++) {
        const auto seq = static_cast<long long>(std::floor(r.phase + double(k) * r.cycle));
        const int64_t at = sensor_start + (seq + 1) * period + int64_t(r.age_ms * ms) + (seq % 7) * 3000;
        if (at > to)
            return seen;
        if (at >= from && seq != r.lost)
            seen.push_back({seq, at, size_t(24000 + seq % 5)});
    }
}

fp_bench::RoundFigures figures(const Round &r)
{
    return fp_bench::window_figures(record(r), sensor_start, period, fp_bench::frame_window(warm_up_ms, run_ms, fps));
}

TEST(ModelWindow, TwoRoundsAreTheSameUnlessTheProgramDiffers)
{
    const fp_bench::FrameWindow w = fp_bench::frame_window(warm_up_ms, run_ms, fps);
    ASSERT_EQ(w.first * period, warm_up_ms * ms / period * period);
    ASSERT_EQ(w.frames, run_ms * fps / 1000);
    struct Case {
        const char *what;
        Round a, b;
        double parts_apart;  // what the case is about: the window's edge moved, a part lost
        bool same;
    };
    // A viewer that starts most of a period later takes another part for its
    // first, and a window of its own time from there holds the part at its
    // end on the other side.
    const Round every{}, later{.from_ms = 960};
    const Round slow{.cycle = 1.7}, slow_other_phase{.from_ms = 950, .cycle = 1.7, .phase = 0.8};
    const Case cases[] = {
        {"every frame, the viewer later", every, later, 0, true},
        {"every other frame, the viewer later", {.cycle = 2}, {.from_ms = 1050, .cycle = 2}, 0, true},
        {"a slow program's cycle at another phase at the window's edge", slow, slow_other_phase, 1, true},
        {"the ages a little apart", every, {.age_ms = 17.3 + period_ms / 2}, 0, true},
        {"one part lost", every, {.lost = w.first + 40}, 1, false},
        {"one part lost at the window's start", later, {.lost = w.first}, 1, false},
        {"one part lost at the window's end", later, {.lost = w.first + w.frames - 1}, 1, false},
        {"one part lost of a slow program's", slow, {.cycle = 1.7, .lost = 68}, 1, false},
        {"every frame a period and a bit later", every, {.age_ms = 17.3 + period_ms + 1}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fp_bench::RoundFigures a = figures(c.a), b = figures(c.b);
        ASSERT_EQ(a.fault, fp_bench::WindowFault::none);
        ASSERT_EQ(b.fault, fp_bench::WindowFault::none);
        EXPECT_EQ(std::fabs(a.v[fp_bench::parts_f] - b.v[fp_bench::parts_f]), c.parts_apart);
        EXPECT_EQ(fp_bench::same_twice(a.v, b.v, period_ms).same, c.same);
        // Each round counts the window's frames and the ones it did not get.
        for (const auto &[round, figures] : {std::pair{c.a, a}, std::pair{c.b, b}}) {
            long long shown = 0;
            for (const SeenPart &p : record(round))
                shown += p.seq >= w.first && p.seq < w.first + w.frames;
            EXPECT_EQ(figures.v[fp_bench::made_f], double(w.frames));
            EXPECT_EQ(figures.v[fp_bench::parts_f], double(shown));
            EXPECT_EQ(figures.v[fp_bench::dropped_f], double(w.frames - shown));
        }
    }
}

// A round whose recording does not hold the whole window is refused, not
// counted short.
TEST(ModelWindow, ARecordingThatMissesTheWindowIsRefused)
{
    struct Case {
        const char *what;
        Round r;
        fp_bench::WindowFault fault;
    };
    const Case cases[] = {
        {"ends as the last frame is shown", {.for_ms = 8100 + 17.3 + 0.1}, fp_bench::WindowFault::not_past_the_end},
        {"ends within the window", {.for_ms = 4000}, fp_bench::WindowFault::not_past_the_end},
        {"begins after the window", {.from_ms = 9500}, fp_bench::WindowFault::too_few_parts},
        {"ends one part past it", {.for_ms = 8100 + 17.3 + period_ms + 1}, fp_bench::WindowFault::none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(figures(c.r).fault, c.fault);
    }
}

}  // namespace

// The camera model's window and its test of two rounds (bench/camera_model.cpp).
//
// A round is judged over whole frames of the sensor, counted from the start
// of its clock: frames first ... first + frames - 1 of every round, whatever
// the phase at which the viewer began. A window of guest time instead holds
// one part more or less as the part at its edge falls on either side, which
// tells nothing about the program; the frame numbers in the pictures do not
// move with the phase. Where the program cannot keep up, its own cycle (a
// part every 1.7 frames, say) is not the sensor's, and where that cycle
// stands at the window's first frame depends on how long the program took
// to start: the window's edge then holds one part more or less, and nothing
// but that edge may move.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fp_bench {

// The frames a round is judged over: from the first frame whose exposure
// begins when the warm-up is over, as many as the run lasts.
struct FrameWindow {
    long long first;
    long long frames;
};

constexpr FrameWindow frame_window(long warm_up_ms, long run_ms, unsigned fps)
{
    return {(static_cast<long long>(warm_up_ms) * fps + 999) / 1000, static_cast<long long>(run_ms) * fps / 1000};
}

// One part as the viewer saw it: the frame number from its counter band, the
// guest time of its last byte, its JPEG bytes.
struct SeenPart {
    long long seq;
    int64_t last_byte_ns;
    size_t bytes;
};

// step_f: the most frames from one part's to the next's.
enum Field { parts_f, fps_f, made_f, dropped_f, med_f, p90_f, worst_f, bytes_f, stale_f, step_f, field_count };

enum class WindowFault { none, too_few_parts, not_past_the_end };

struct RoundFigures {
    WindowFault fault;
    std::vector<double> v;  // by Field
};

inline double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(std::ceil(q * double(v.size())) - 1))];
}

// The figures of the parts of the window's frames. A part of a frame past the
// window proves that none of the window's frames was still to come; the
// viewer's recording begins before the window's first frame ends. Frame k
// ends at start + (k + 1) periods, as the simulated sensor counts.
inline RoundFigures window_figures(const std::vector<SeenPart> &seen, int64_t start_ns, int64_t period_ns,
                                   FrameWindow w)
{
    const long long end = w.first + w.frames;
    std::vector<SeenPart> in;
    for (const SeenPart &p : seen)
        if (p.seq >= w.first && p.seq < end)
            in.push_back(p);
    if (in.size() < 2)
        return {WindowFault::too_few_parts, {}};
    if (std::none_of(seen.begin(), seen.end(), [end](const SeenPart &p) { return p.seq >= end; }))
        return {WindowFault::not_past_the_end, {}};
    std::vector<double> ages;
    long long last = -1, stale = 0, step = 0;
    double bytes = 0;
    for (const SeenPart &p : in) {
        stale += p.seq <= last;
        step = last < 0 ? step : std::max(step, p.seq - last);
        last = std::max(last, p.seq);
        ages.push_back(double(p.last_byte_ns - (start_ns + (p.seq + 1) * period_ns)) / 1e6);
        bytes += double(p.bytes);
    }
    const double seconds = double(in.back().last_byte_ns - in.front().last_byte_ns) / 1e9;
    const double parts = double(in.size()), delivered = parts - double(stale);
    std::vector<double> v(field_count);
    v[parts_f] = parts;
    v[fps_f] = (parts - 1) / seconds;
    v[made_f] = double(w.frames);
    v[dropped_f] = double(w.frames) - delivered;
    v[med_f] = quantile(ages, 0.5);
    v[p90_f] = quantile(ages, 0.9);
    v[worst_f] = quantile(ages, 1.0);
    v[bytes_f] = bytes / parts;
    v[stale_f] = double(stale);
    v[step_f] = double(step);
    return {WindowFault::none, v};
}

// Two rounds of one row: the largest difference of the counts (relative to
// the frames made) and of the ages (ms). They are the same when the counts
// are within 0.1 % (below a thousand frames: equal) and the ages within one
// frame period. Where both rounds dropped frames, one part either way is the
// window's edge, as long as the most frames between two parts is the same:
// a part lost inside the window makes that gap wider.
struct Twice {
    double count, age_ms;
    bool same;
};

inline Twice same_twice(const std::vector<double> &a, const std::vector<double> &b, double period_ms)
{
    const bool edge = a[dropped_f] > 0 && b[dropped_f] > 0 && a[step_f] == b[step_f];
    double count = 0, beyond_edge = 0, age = 0;
    for (const Field f : {parts_f, made_f, dropped_f}) {
        const double apart = std::fabs(a[f] - b[f]), made = std::max(1.0, a[made_f]);
        count = std::max(count, apart / made);
        beyond_edge = std::max(beyond_edge, (f != made_f && edge ? std::max(0.0, apart - 1) : apart) / made);
    }
    for (const Field f : {med_f, p90_f, worst_f})
        age = std::max(age, std::fabs(a[f] - b[f]));
    return {count, age, beyond_edge <= 0.001 && age <= period_ms};
}

}  // namespace fp_bench

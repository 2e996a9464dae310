// The pieces of the benchmark on the camera's processor (scripts/bench.sh
// target), run inside the emulated ARM machine, whose clock there advances one
// nanosecond per executed instruction (qemu -icount shift=0): every time read
// from CLOCK_MONOTONIC is an instruction count, the same on every run.
//
//   fp_target consume WARM_UP FRAMES
//       reads framepusher's multipart output on standard input, skips WARM_UP
//       parts, then counts FRAMES parts; prints the instructions per part (all
//       of the machine's: program, kernel and this consumer), the mean JPEG
//       bytes and this consumer's own instructions per part.
//   fp_target floor WIDTH HEIGHT full|half WARM_UP FRAMES RAW_OUT
//       on the simulated camera, takes WARM_UP + FRAMES frames as framepusher
//       takes them (four user-pointer buffers, dequeue, queue again), packs them
//       with the plain pixel loop, then compresses each with libjpeg-turbo alone
//       (the stream's settings, a fresh compressor per frame, into memory);
//       prints the instructions per compressed frame of the last FRAMES, their
//       mean JPEG bytes and the camera's own instructions per frame (dequeue
//       and queue). The FRAMES frames counted go to RAW_OUT, planar, for the
//       program's frame path (fp_frame_path --count).
//   fp_target report FIGURES_FILE [plain]
//       the table of the figure lines that the guest script collected; plain:
//       of a boot on a core without NEON (the conversion is the program's
//       plain code), with the goal for a/b.
#include "capture_client.h"
#include "part_counter.h"
#include "support/frames.h"
#include "support/jpeg.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/videodev2.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "fp_target: %s: %s\n", what, strerror(errno));
    exit(1);
}

[[noreturn]] void die_usage()
{
    fprintf(stderr,
            "usage: fp_target consume WARM_UP FRAMES\n"
            "       fp_target floor WIDTH HEIGHT full|half WARM_UP FRAMES RAW_OUT\n"
            "       fp_target report FIGURES_FILE [plain]\n");
    exit(2);
}

// Instructions under qemu -icount shift=0 (nanoseconds elsewhere).
int64_t clock_ns(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int positive(const char *text)
{
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > 100000)
        die_usage();
    return int(v);
}

int consume_main(int warm_up, int frames)
{
    static uint8_t buf[65536];
    fp_bench::PartCounter counter;
    int parts = 0;
    int64_t t0 = 0, own0 = 0;
    long long bytes0 = 0;
    while (parts < warm_up + frames) {
        const ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "fp_target: the stream ended after %d parts\n", parts);
            return 1;
        }
        for (size_t at = 0; at < size_t(n) && parts < warm_up + frames;) {
            bool part_done = false, body = false;
            at += counter.feed(buf + at, size_t(n) - at, part_done, body);
            parts += part_done;
            if (part_done && parts == warm_up) {
                t0 = clock_ns(CLOCK_MONOTONIC);
                own0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
                bytes0 = counter.bytes();
            }
        }
    }
    const int64_t all = clock_ns(CLOCK_MONOTONIC) - t0;
    const int64_t own = clock_ns(CLOCK_THREAD_CPUTIME_ID) - own0;
    if (counter.bad()) {
        fprintf(stderr, "fp_target: %ld parts are not JPEG pictures\n", counter.bad());
        return 1;
    }
    printf("%.0f %.1f %.0f\n", double(all) / frames, double(counter.bytes() - bytes0) / frames, double(own) / frames);
    return 0;
}

// ---------------------------------------------------------------------------
// The floor
// ---------------------------------------------------------------------------

void xioctl(int fd, unsigned long req, void *arg, const char *name)
{
    if (ioctl(fd, req, arg) != 0)
        die(name);
}

// The camera as framepusher drives it in streaming mode.
class Camera {
public:
    Camera()
    {
        if (const char *failed = fp_bench::start_capture(capture_))
            die(failed);
        width = capture_.width;
        height = capture_.height;
    }

    // The next frame, valid until release().
    const uint8_t *next()
    {
        held_ = v4l2_buffer{};
        held_.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        held_.memory = V4L2_MEMORY_USERPTR;
        xioctl(capture_.video, VIDIOC_DQBUF, &held_, "VIDIOC_DQBUF");
        return capture_.pool + held_.index * capture_.stride;
    }
    void release() { xioctl(capture_.video, VIDIOC_QBUF, &held_, "VIDIOC_QBUF"); }

    int width = 0, height = 0;

private:
    fp_bench::Capture capture_;
    v4l2_buffer held_{};
};

// The buffers are large enough for any frame's JPEG.
size_t compress(const uint8_t *packed, int w, int h, std::vector<uint8_t> &out)
{
    const size_t bytes = fp_test::compress_into(packed, w, h, out);
    if (bytes == 0) {
        fprintf(stderr, "fp_target: jpeg_mem_dest reallocated\n");
        exit(1);
    }
    return bytes;
}

int floor_main(int w, int h, bool full, int warm_up, int frames, const char *raw_out)
{
    Camera camera;
    if (camera.width != w || camera.height != h) {
        fprintf(stderr, "fp_target: the camera gives %dx%d, not %dx%d\n", camera.width, camera.height, w, h);
        return 1;
    }
    const size_t planar = fp_test::planar_frame_bytes(w, h), packed = fp_test::packed_frame_bytes(w, h, full);
    const int total = warm_up + frames;
    std::vector<uint8_t> packed_frames(packed * size_t(total));
    FILE *raw = fopen(raw_out, "wb");
    if (!raw)
        die(raw_out);
    int64_t camera_ns = 0;
    for (int i = 0; i < total; i++) {
        const int64_t t = clock_ns(CLOCK_MONOTONIC);
        const uint8_t *frame = camera.next();
        camera_ns += i >= warm_up ? clock_ns(CLOCK_MONOTONIC) - t : 0;
        fp_test::plain_make_yuvp(frame, w, h, full, packed_frames.data() + packed * size_t(i));
        if (i >= warm_up && fwrite(frame, 1, planar, raw) != planar)
            die(raw_out);
        const int64_t t2 = clock_ns(CLOCK_MONOTONIC);
        camera.release();
        camera_ns += i >= warm_up ? clock_ns(CLOCK_MONOTONIC) - t2 : 0;
    }
    if (fclose(raw) != 0)
        die(raw_out);

    const int ow = full ? w : w / 2, oh = full ? h : h / 2;
    std::vector<uint8_t> out(packed + 65536);
    for (int i = 0; i < warm_up; i++)
        compress(packed_frames.data() + packed * size_t(i), ow, oh, out);
    double bytes = 0;
    const int64_t t0 = clock_ns(CLOCK_MONOTONIC);
    for (int i = warm_up; i < total; i++)
        bytes += double(compress(packed_frames.data() + packed * size_t(i), ow, oh, out));
    const int64_t all = clock_ns(CLOCK_MONOTONIC) - t0;
    printf("%.0f %.1f %.0f\n", double(all) / frames, bytes / frames, double(camera_ns) / frames);
    return 0;
}

// ---------------------------------------------------------------------------
// The report
// ---------------------------------------------------------------------------

// What the camera's core executes per second: a Cortex-A7 at the clock of the
// camera class (single-core A7 systems-on-chip run at 800 MHz to 1.2 GHz; the
// low end is the one a camera can count on), and instructions per cycle from
// a low 0.5 (an in-order core waiting on memory, quad NEON operations taking
// two cycles on its 64-bit data path) to 1 (its dual issue well used).
constexpr double core_mhz = 800;
constexpr double ipc_low = 0.5, ipc_stated = 0.7, ipc_high = 1.0;
constexpr double sensor_fps = 15;
constexpr double deterministic_within = 0.001;
// On a core without NEON the plain conversion is to cost the program no more
// than a twentieth of the floor.
constexpr double plain_goal_ratio = 0.95;

// The figure lines of the guest script, "KIND SIZE full|half ROUND VALUE...":
//   a  instructions per part, JPEG bytes, the consumer's instructions
//   b  instructions per frame, JPEG bytes, the camera's instructions
//   p  instructions per frame, JPEG bytes, the conversion's, the plain loop's
//   n  as b, without libjpeg-turbo's SIMD (first round only)
struct Figures {
    std::vector<double> round[2];
    double at(size_t i) const { return i < round[0].size() ? round[0][i] : NAN; }
};

struct Row {
    std::string size, mode;
    std::map<char, Figures> kind;
    const Figures &operator[](char k) const { return kind.at(k); }
};

// "SIZE/SOURCE" and the mode as the table names them: "scene 1280x720 full".
std::string label(const Row &r)
{
    const size_t slash = r.size.find('/');
    if (slash == std::string::npos)
        return r.size + " " + r.mode;
    return r.size.substr(slash + 1) + " " + r.size.substr(0, slash) + " " + r.mode;
}

// The largest relative difference between the two rounds of the counts;
// negative when there was one round. The camera's and the consumer's small
// shares move with the phase of the timer tick and are left out.
double worst_spread(const Row &r)
{
    static constexpr std::pair<char, size_t> counts[] = {{'a', 0}, {'b', 0}, {'p', 0}, {'p', 2}, {'p', 3}};
    double worst = -1;
    for (const auto &[k, i] : counts) {
        const Figures &f = r[k];
        if (f.round[1].size() > i)
            worst = std::max(worst, std::fabs(f.round[1][i] - f.round[0][i]) / f.round[0][i]);
    }
    return worst;
}

std::vector<Row> read_figures(const char *path)
{
    FILE *in = fopen(path, "r");
    if (!in)
        die(path);
    std::vector<Row> rows;
    char line[512], kind[8], size[32], mode[8];
    int round = 0;
    double v[4];
    while (fgets(line, sizeof line, in)) {
        const int n =
            sscanf(line, "%7s %31s %7s %d %lf %lf %lf %lf", kind, size, mode, &round, &v[0], &v[1], &v[2], &v[3]);
        if (n < 6 || round < 1 || round > 2)
            continue;
        auto r = std::find_if(rows.begin(), rows.end(), [&](const Row &x) { return x.size == size && x.mode == mode; });
        if (r == rows.end())
            r = rows.insert(r, Row{size, mode, {}});
        r->kind[kind[0]].round[round - 1].assign(v, v + (n - 4));
    }
    fclose(in);
    return rows;
}

// The goal's line for a core without NEON: a/b at every row, the lowest named.
void print_plain_goal(const std::vector<Row> &rows)
{
    const auto a_per_b = [](const Row &r) { return r['b'].at(0) / r['a'].at(0); };
    const auto lowest =
        std::min_element(rows.begin(), rows.end(), [&](const Row &x, const Row &y) { return a_per_b(x) < a_per_b(y); });
    if (lowest == rows.end())
        return;
    const double ratio = a_per_b(*lowest);
    printf("\ngoal: a/b >= %.2f at every size on the core without NEON: %s (lowest %.3f, %s)\n", plain_goal_ratio,
           ratio >= plain_goal_ratio ? "met" : "NOT met", ratio, label(*lowest).c_str());
}

int report_main(const char *path, bool plain)
{
    const std::vector<Row> rows = read_figures(path);
    for (const Row &r : rows)
        if (r.kind.count('a') + r.kind.count('b') + r.kind.count('p') != 3 || r['p'].round[0].size() < 4) {
            fprintf(stderr, "fp_target: figures missing for %s %s\n", r.size.c_str(), r.mode.c_str());
            return 1;
        }
    const auto m = [](double ins) { return ins / 1e6; };
    printf(
        "Millions of instructions per frame in the emulated camera (qemu-system-arm -icount shift=0, %s, one CPU)\n\n",
        plain ? "Cortex-A15 without NEON (-cpu cortex-a15,neon=off), the ARMv5TE build" : "Cortex-A15 with NEON");
    printf(
        "| frames | a | b | p | a/b | p/b | conversion, %s | conversion, plain loop | b without SIMD "
        "| camera | consumer | a bytes | b bytes | same twice |\n",
        plain ? "plain code" : "NEON");
    printf("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|\n");
    bool all_same = true, bytes_agree = true;
    for (const Row &r : rows) {
        const Figures &a = r['a'], &b = r['b'], &p = r['p'];
        const double worst = worst_spread(r);
        const bool same = worst <= deterministic_within;
        all_same = all_same && same;
        const bool agree = a.at(1) == b.at(1) && a.at(1) == p.at(1);
        bytes_agree = bytes_agree && agree;
        char twice[32] = "(once)";
        if (worst >= 0)
            snprintf(twice, sizeof twice, "%.3f %% %s", worst * 100, same ? "ok" : "NO");
        char no_simd[16] = "-";
        if (r.kind.count('n'))
            snprintf(no_simd, sizeof no_simd, "%.2f", m(r['n'].at(0)));
        printf("| %s | %.2f | %.2f | %.2f | %.3f | %.3f | %.2f | %.2f | %s | %.3f | %.3f | %.0f | %.0f%s | %s |\n",
               label(r).c_str(), m(a.at(0)), m(b.at(0)), m(p.at(0)), b.at(0) / a.at(0), b.at(0) / p.at(0), m(p.at(2)),
               m(p.at(3)), no_simd, m(b.at(2)), m(a.at(2)), a.at(1), b.at(1), agree ? "" : " DIFFERS", twice);
    }
    if (plain)
        print_plain_goal(rows);
    printf(
        "\na: framepusher on the simulated camera (CAMSIM_FPS=0; pictures: stamp, the colour bars of "
        "CAMSIM_SOURCE=stamp, or scene, the street scene with sensor-like noise of CAMSIM_SOURCE=scene), all that the "
        "machine "
        "executes per part, counted by a consumer of its output; b: libjpeg-turbo alone on the same pictures, "
        "packed, with the stream's settings, a fresh compressor per frame, into memory; p: the program's "
        "conversion and compression in one process; a/b and p/b: frames per instruction against the floor's, "
        "as the host's frames per second; b without SIMD: JSIMD_FORCENONE=1%s; camera, consumer: their own "
        "shares of a; bytes: JPEG bytes per part (the program's frame path gives the same)\n",
        plain ? " (on this core b is without it already)" : "");

    printf(
        "\nWhat a camera gets: framepusher's frames per second, from a, on one Cortex-A7 at %.0f MHz and "
        "%.1f instructions per cycle (%.0f million instructions per second), and at %.1f and %.1f; the sensor "
        "gives %.0f\n\n",
        core_mhz, ipc_stated, core_mhz * ipc_stated, ipc_low, ipc_high, sensor_fps);
    const auto per_s = [](double ipc) { return core_mhz * ipc; };
    printf(
        "| frames | %.0f M instructions/s (%.1f per cycle) | %.0f M/s (%.1f) | %.0f M/s (%.1f) | the sensor's %.0f fps "
        "at %.1f |\n",
        per_s(ipc_stated), ipc_stated, per_s(ipc_low), ipc_low, per_s(ipc_high), ipc_high, sensor_fps, ipc_stated);
    printf("|---|--:|--:|--:|---|\n");
    for (const Row &r : rows) {
        const auto fps = [&](double ipc) { return core_mhz * 1e6 * ipc / r['a'].at(0); };
        const double stated = fps(ipc_stated);
        char verdict[48] = "yes";
        if (stated < sensor_fps)
            snprintf(verdict, sizeof verdict, "no: %.0f %% of them", stated / sensor_fps * 100);
        printf("| %s | %.1f | %.1f | %.1f | %s |\n", label(r).c_str(), stated, fps(ipc_low), fps(ipc_high), verdict);
    }
    if (!bytes_agree) {
        fprintf(stderr, "fp_target: a, b and p compressed different bytes: not the same pictures or settings\n");
        return 1;
    }
    if (!all_same) {
        fprintf(stderr, "fp_target: a count differs by more than %.1f %% between two runs in one boot\n",
                deterministic_within * 100);
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "consume" && argc == 4)
        return consume_main(positive(argv[2]), positive(argv[3]));
    if (mode == "floor" && argc == 8) {
        const std::string_view size = argv[4];
        if (size != "full" && size != "half")
            die_usage();
        return floor_main(positive(argv[2]), positive(argv[3]), size == "full", positive(argv[5]), positive(argv[6]),
                          argv[7]);
    }
    if (mode == "report" && (argc == 3 || (argc == 4 && std::string_view{argv[3]} == "plain")))
        return report_main(argv[2], argc == 4);
    die_usage();
}

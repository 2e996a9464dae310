// End-to-end benchmark: framepusher on the simulated camera beside the
// floor (libjpeg-turbo alone on the same frames, already packed), a peer
// (ffmpeg's MJPEG encoder on one thread) and the program's frame path
// without camera and output (fp_frame_path), on the same frames, in one run.
// Usage: fp_bench BUILD_DIR [SECONDS_PER_FIGURE]
// It re-runs itself under the simulated camera ("camera" mode) to save the
// frames and to measure the camera's own cost per frame.
#include "capture_client.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/jpeg.h"
#include "support/multipart.h"
#include "support/run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/videodev2.h>
#include <optional>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int saved_frames = 24;   // frames saved for the floor and the peer
constexpr int warm_up_parts = 15;  // parts skipped before the clock starts
// Standard Huffman tables as libjpeg's defaults; with this scale the JPEG
// sizes come out within a few per cent of quality 75 on these frames.
constexpr int ffmpeg_qscale = 5;
using fp_bench::capture_buffers;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The run's scratch folders (saved frames, camera root), removed on every way
// out of the benchmark: exit() skips the destructors that would.
std::vector<std::string> scratch_dirs;

void remove_scratch()
{
    std::error_code ignored;
    for (const std::string &dir : scratch_dirs)
        std::filesystem::remove_all(dir, ignored);
}

[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "fp_bench: %s: %s\n", what.c_str(), strerror(errno));
    remove_scratch();
    exit(1);
}

using fp_test::planar_frame_bytes;

// ---------------------------------------------------------------------------
// Camera mode, run under the preload: streams as framepusher does (dequeue,
// scan the four buffers, queue again), saves the first frames, and times
// the rest. Prints the nanoseconds per frame.
// ---------------------------------------------------------------------------

void xioctl(int fd, unsigned long req, void *arg, const char *name)
{
    if (ioctl(fd, req, arg) != 0)
        die(name);
}

int camera_main(const char *out_path, int frames)
{
    fp_bench::Capture camera;
    if (const char *failed = fp_bench::start_capture(camera))
        die(failed);

    FILE *out = fopen(out_path, "wb");
    if (!out)
        die(out_path);
    const size_t len = planar_frame_bytes(camera.width, camera.height);
    const int timed = 200;
    Clock::time_point start;
    for (int n = 0; n < frames + warm_up_parts + timed; n++) {
        if (n == frames + warm_up_parts)
            start = Clock::now();
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_USERPTR;
        xioctl(camera.video, VIDIOC_DQBUF, &b, "VIDIOC_DQBUF");
        for (uint32_t j = 0; j < capture_buffers; j++) {
            v4l2_buffer q{};
            q.index = j;
            q.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            q.memory = V4L2_MEMORY_USERPTR;
            ioctl(camera.video, VIDIOC_QUERYBUF, &q);
        }
        if (n < frames && fwrite(camera.pool + b.index * camera.stride, 1, len, out) != len)
            die(out_path);
        xioctl(camera.video, VIDIOC_QBUF, &b, "VIDIOC_QBUF");
    }
    printf("%.0f\n", seconds_since(start) * 1e9 / timed);
    fclose(out);
    return 0;
}

// ---------------------------------------------------------------------------
// CPUs: the CPUs of a virtual machine are not alike (one may share its core
// with other work), and a ratio of figures taken on different ones says
// little. Everything measured runs on one CPU, the consumer on another.
// ---------------------------------------------------------------------------

struct Cpus {
    int measured = -1;
    int consumer = -1;
};
Cpus cpus;

void run_on(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        die("sched_setaffinity");
}

void choose_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        die("sched_getaffinity");
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &set))
            continue;
        if (cpus.measured < 0)
            cpus.measured = cpu;
        else if (cpus.consumer < 0)
            cpus.consumer = cpu;
    }
    if (cpus.consumer < 0)
        cpus.consumer = cpus.measured;
    run_on(cpus.consumer);
}

// ---------------------------------------------------------------------------
// Children and the consumer of their multipart output
// ---------------------------------------------------------------------------

using Child = std::unique_ptr<fp_test::Child>;

// Standard output on a pipe that the consumer reads, standard error to
// /dev/null as a web server would take it. The child runs on the measured
// CPU: it inherits the CPU from the fork.
Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    static const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    fp_test::RunOptions o;
    o.env = env;
    o.stderr_fd = null_fd;
    run_on(cpus.measured);
    Child c = std::make_unique<fp_test::Child>(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), o);
    run_on(cpus.consumer);
    if (c->pid() <= 0)
        die("spawn " + argv[0]);
    return c;
}

// Peak resident memory of the running child, in bytes. Its high-water mark
// of the program image it runs now: the rusage of a spawned child would
// also count the memory of the process it was forked from.
long peak_rss(pid_t pid)
{
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return atol(line.c_str() + 6) * 1024L;
    return 0;
}

// CPU time (user and system) the child has used so far, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    std::string text{std::istreambuf_iterator<char>(stat), {}};
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    std::istringstream fields{text.substr(close_paren + 2)};
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Ends the child and returns its peak resident memory.
long stop(Child &c)
{
    const long peak = peak_rss(c->pid());
    c->kill(SIGKILL);
    c->wait();
    return peak;
}

std::string run_to_end(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    fp_test::RunOptions o;
    o.env = env;
    const fp_test::RunResult r = fp_test::run(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), o);
    if (!r.exited(0)) {
        fprintf(stderr, "fp_bench: %s failed: %s\n", argv[0].c_str(), r.err_tail().c_str());
        remove_scratch();
        exit(1);
    }
    return r.out;
}

// Counts the parts of a multipart JPEG stream (any boundary) and their bytes.
class PartCounter {
public:
    explicit PartCounter(Child &c) : reader_(*c, false) {}

    // Reads until one more whole part has arrived; false at end of stream.
    bool next_part()
    {
        const std::optional<std::string> body = reader_.next();
        if (!body)
            return false;
        bytes_ += static_cast<long long>(body->size());
        bad_ += !fp_test::is_jpeg(*body);
        return true;
    }
    long parts() const { return reader_.parts(); }
    long long jpeg_bytes() const { return bytes_; }
    long bad() const { return bad_; }

private:
    fp_test::PartReader reader_;
    long long bytes_ = 0;
    long bad_ = 0;
};

struct StreamFigures {
    double fps = 0;
    double cpu_ms = 0;  // CPU time per frame
    double first_part_ms = 0;
    long peak_rss = 0;
    double mean_jpeg_bytes = 0;
};

// Frames per second of a child's multipart output after the warm-up.
StreamFigures measure_stream(const std::vector<std::string> &argv, const std::vector<std::string> &env, double seconds)
{
    const auto start = Clock::now();
    Child c = spawn(argv, env);
    PartCounter parts{c};
    StreamFigures f;
    if (!parts.next_part())
        die(argv[0] + " wrote no part");
    f.first_part_ms = seconds_since(start) * 1e3;
    while (parts.parts() < warm_up_parts)
        if (!parts.next_part())
            die(argv[0] + " stopped");
    const auto t0 = Clock::now();
    const double cpu0 = cpu_seconds(c->pid());
    const long p0 = parts.parts();
    const long long b0 = parts.jpeg_bytes();
    while (seconds_since(t0) < seconds)
        if (!parts.next_part())
            die(argv[0] + " stopped");
    f.fps = double(parts.parts() - p0) / seconds_since(t0);
    f.cpu_ms = (cpu_seconds(c->pid()) - cpu0) * 1e3 / double(parts.parts() - p0);
    f.mean_jpeg_bytes = double(parts.jpeg_bytes() - b0) / double(parts.parts() - p0);
    if (parts.bad())
        fprintf(stderr, "fp_bench: %s: %ld parts are not whole JPEG pictures\n", argv[0].c_str(), parts.bad());
    f.peak_rss = stop(c);
    return f;
}

// ---------------------------------------------------------------------------
// The floor: libjpeg-turbo alone, same settings as the program, one process
// ---------------------------------------------------------------------------

struct FloorFigures {
    double fps = 0;
    double cpu_ms = 0;
    double mean_jpeg_bytes = 0;
};

// The buffers are large enough for any frame's JPEG.
size_t compress(const uint8_t *packed, int w, int h, std::vector<uint8_t> &out)
{
    const size_t bytes = fp_test::compress_into(packed, w, h, out);
    if (bytes == 0)
        die("jpeg_mem_dest reallocated");
    return bytes;
}

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

FloorFigures measure_floor(const std::vector<uint8_t> &raw, int w, int h, bool full, double seconds)
{
    run_on(cpus.measured);
    const int ow = full ? w : w / 2, oh = full ? h : h / 2;
    const size_t packed_bytes = fp_test::packed_frame_bytes(w, h, full);
    const size_t frame = planar_frame_bytes(w, h);
    const int n = int(raw.size() / frame);
    std::vector<uint8_t> packed(packed_bytes * n);
    for (int i = 0; i < n; i++)
        fp_test::plain_make_yuvp(raw.data() + i * frame, w, h, full, packed.data() + i * packed_bytes);
    std::vector<uint8_t> out(packed_bytes + 65536);
    for (int i = 0; i < warm_up_parts; i++)
        compress(packed.data() + (i % n) * packed_bytes, ow, oh, out);
    const auto t0 = Clock::now();
    const double cpu0 = thread_cpu_seconds();
    long frames = 0;
    double bytes = 0;
    while (seconds_since(t0) < seconds) {
        bytes += double(compress(packed.data() + (frames % n) * packed_bytes, ow, oh, out));
        frames++;
    }
    const FloorFigures f{double(frames) / seconds_since(t0), (thread_cpu_seconds() - cpu0) * 1e3 / double(frames),
                         bytes / double(frames)};
    run_on(cpus.consumer);
    return f;
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

struct Setup {
    std::string build;   // the build directory
    std::string self;    // this program
    std::string root;    // CAMSIM_ROOT
    std::string work;    // scratch files: the saved frames
    double seconds = 2;  // per figure
};

std::vector<std::string> camera_env(const Setup &s, int w, int h, int fps, const std::string &source)
{
    return {"LD_PRELOAD=" + s.build + "/libcamsim.so", "CAMSIM_ROOT=" + s.root,
            "CAMSIM_WIDTH=" + std::to_string(w),       "CAMSIM_HEIGHT=" + std::to_string(h),
            "CAMSIM_FPS=" + std::to_string(fps),       "CAMSIM_SOURCE=" + source};
}

struct Row {
    int w, h;
    bool full;
    std::string picture;  // the simulated camera's source: stamp (the bars) or scene
    StreamFigures fp;
    FloorFigures floor;
    StreamFigures peer;
    FloorFigures path;  // the program's conversion and compression alone
    double first_part_25_ms;
    long budget;
};

std::vector<std::string> framepusher_env(const Setup &s, int w, int h, bool full, int fps, const std::string &picture)
{
    auto env = camera_env(s, w, h, fps, picture);
    env.push_back(full ? "QUERY_STRING=full" : "QUERY_STRING=");
    return env;
}

// Median of three starts at 25 frames per second: start to the first whole part.
double first_part_at_25(const Setup &s, int w, int h, bool full, const std::string &picture)
{
    std::vector<double> ms;
    for (int i = 0; i < 3; i++) {
        const auto start = Clock::now();
        Child c = spawn({s.build + "/framepusher"}, framepusher_env(s, w, h, full, 25, picture));
        PartCounter parts{c};
        if (!parts.next_part())
            die("framepusher wrote no part");
        ms.push_back(seconds_since(start) * 1e3);
        stop(c);
        fs::remove(s.root + "/tmp/framepusher.pid");
    }
    std::sort(ms.begin(), ms.end());
    return ms[1];
}

std::vector<std::string> ffmpeg_argv(const std::string &raw, int w, int h, bool full)
{
    std::vector<std::string> a = {"/usr/bin/ffmpeg",
                                  "-hide_banner",
                                  "-nostdin",
                                  "-loglevel",
                                  "error",
                                  "-f",
                                  "rawvideo",
                                  "-pix_fmt",
                                  "yuvj420p",
                                  "-s",
                                  std::to_string(w) + "x" + std::to_string(h),
                                  "-stream_loop",
                                  "-1",
                                  "-i",
                                  raw,
                                  "-threads",
                                  "1",
                                  "-filter_threads",
                                  "1"};
    if (!full)  // a 2 x 2 box, as the program halves
        a.insert(a.end(), {"-vf", "scale=iw/2:ih/2:flags=area"});
    a.insert(a.end(),
             {"-c:v", "mjpeg", "-q:v", std::to_string(ffmpeg_qscale), "-huffman", "default", "-f", "mpjpeg", "-"});
    return a;
}

// The program's frame path without camera and output (fp_frame_path): the
// most that a can reach.
FloorFigures measure_path(const Setup &s, const std::string &raw_path, int w, int h, bool full)
{
    const std::string out = run_to_end({s.build + "/fp_frame_path", raw_path, std::to_string(w), std::to_string(h),
                                        full ? "full" : "half", std::to_string(s.seconds)},
                                       {});
    FloorFigures f;
    if (sscanf(out.c_str(), "%lf %lf", &f.fps, &f.mean_jpeg_bytes) != 2)
        die("fp_frame_path printed no figures");
    return f;
}

// Interleaved rounds, the best of each kept: the machine is shared, and a
// burst of other work only ever makes a figure worse.
constexpr int rounds = 5;

template <typename F>
void keep_best(F &best, const F &now)
{
    if (now.fps > best.fps)
        best = now;
}

Row measure_row(const Setup &s, int w, int h, bool full, const std::string &picture, const std::string &raw_path,
                const std::vector<uint8_t> &raw)
{
    Row r{w, h, full, picture, {}, {}, {}, {}, 0, 0};
    for (int round = 0; round < rounds; round++) {
        keep_best(r.floor, measure_floor(raw, w, h, full, s.seconds));
        keep_best(r.path, measure_path(s, raw_path, w, h, full));
        keep_best(r.fp,
                  measure_stream({s.build + "/framepusher"}, framepusher_env(s, w, h, full, 0, picture), s.seconds));
        fs::remove(s.root + "/tmp/framepusher.pid");
        keep_best(r.peer, measure_stream(ffmpeg_argv(raw_path, w, h, full), {}, s.seconds));
    }
    r.first_part_25_ms = first_part_at_25(s, w, h, full, picture);
    const size_t packed = fp_test::packed_frame_bytes(w, h, full);
    const size_t capture = (planar_frame_bytes(w, h) + 4095) & ~size_t{4095};
    // The scene's one rendering is the simulated camera's, in the program's
    // process: a sensor's frames cost the program no memory of its own.
    const size_t camera_own = picture == "scene" ? planar_frame_bytes(w, h) : 0;
    r.budget = long(packed + capture_buffers * capture + camera_own + (4u << 20));
    return r;
}

std::vector<uint8_t> read_all(const std::string &path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), {}};
}

double mib(long bytes)
{
    return double(bytes) / (1 << 20);
}

void print_row(const Row &r)
{
    const double ab = r.fp.fps / r.floor.fps, ac = r.fp.fps / r.peer.fps;
    const double pb = r.path.fps / r.floor.fps, bc = r.floor.fps / r.peer.fps;
    const double goal_ab = r.full ? 0.90 : 0.85;
    printf(
        "| %-5s %4dx%-4d %s | %5.0f | %5.0f | %5.0f | %4.2f %-2s | %4.2f %-2s | %5.2f | %5.2f | %5.2f "
        "| %4.2f | %4.2f | %4.1f / %4.1f %-2s | %3.0f %-2s | %3.0f | %5.0f | %5.0f | %5.0f |\n",
        r.picture.c_str(), r.w, r.h, r.full ? "full" : "half", r.fp.fps, r.floor.fps, r.peer.fps, ab,
        ab >= goal_ab ? "ok" : "NO", ac, ac >= 2.5 ? "ok" : (r.full ? "NO" : "-"), r.fp.cpu_ms, r.floor.cpu_ms,
        r.peer.cpu_ms, pb, bc, mib(r.fp.peak_rss), mib(r.budget), r.fp.peak_rss <= r.budget ? "ok" : "NO",
        r.first_part_25_ms, r.first_part_25_ms <= 40 + 20 ? "ok" : "NO", r.fp.first_part_ms, r.fp.mean_jpeg_bytes,
        r.floor.mean_jpeg_bytes, r.peer.mean_jpeg_bytes);
}

int bench_main(const std::string &build, double seconds)
{
    Setup s;
    s.build = fs::absolute(build).string();
    s.self = fs::read_symlink("/proc/self/exe").string();
    s.seconds = seconds;
    std::string tmpl = s.build + "/fp_bench.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        die("mkdtemp");
    s.work = tmpl;
    scratch_dirs.push_back(s.work);
    const fp_test::CameraRoot camera{"fp_bench"};
    s.root = camera.path();
    scratch_dirs.push_back(s.root);

    choose_cpus();
    printf("framepusher (a) vs libjpeg-turbo alone (b) vs ffmpeg's MJPEG encoder on one thread (c)\n");
    printf("measured on CPU %d, the consumer of their output on CPU %d\n\n", cpus.measured, cpus.consumer);
    std::vector<Row> rows;
    std::vector<std::string> camera_lines;
    for (const auto &[w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
        // The frames of each source, saved for the floor and the peer.
        const auto raw_path = [&](const char *source) {
            return s.work + "/frames_" + std::to_string(w) + "_" + source + ".yuv";
        };
        double ns[3];
        int k = 0;
        for (const char *source : {"stamp", "scene", "pattern"})
            ns[k++] = atof(run_to_end({s.self, "camera", raw_path(source), std::to_string(saved_frames)},
                                      camera_env(s, w, h, 0, source))
                               .c_str());
        char line[200];
        snprintf(line, sizeof line,
                 "simulated camera at %dx%d: %.0f us per frame with the stamp source, %.0f us with the scene "
                 "(both used here); %.0f us with the default pattern source",
                 w, h, ns[0] / 1e3, ns[1] / 1e3, ns[2] / 1e3);
        camera_lines.push_back(line);
        for (const char *picture : {"stamp", "scene"}) {
            const auto raw = read_all(raw_path(picture));
            for (const bool full : {true, false})
                rows.push_back(measure_row(s, w, h, full, picture, raw_path(picture), raw));
        }
    }
    printf(
        "| frames               | a fps | b fps | c fps | a/b     | a/c     | a CPU ms | b CPU ms | c CPU ms "
        "| p/b  | b/c  | a peak RSS / budget MiB | a first part ms, 25 fps | at 0 fps | a bytes | b bytes | c bytes "
        "|\n");
    printf("|---|--:|--:|--:|---|---|--:|--:|--:|--:|--:|---|---|--:|--:|--:|--:|\n");
    for (const Row &r : rows)
        print_row(r);
    printf("\n");
    for (const auto &l : camera_lines)
        printf("%s\n", l.c_str());
    printf(
        "fps: best of %d interleaved rounds of %.1f s after a warm-up of %d frames; CPU ms: CPU time per frame "
        "(user + system) in that round; bytes: mean JPEG size\n",
        rounds, seconds, warm_up_parts);
    printf(
        "p: the program's conversion out of %d capture buffers and its compression, in one process without camera "
        "or output; p/b is the most a/b can reach, b/c the most a/c can reach without beating the floor\n",
        int(capture_buffers));
    printf(
        "goals: a/b >= 0.90 full, >= 0.85 half; a/c >= 2.5 (full size; at half size ffmpeg also scales, shown "
        "for information); peak RSS <= packed frame + 4 capture buffers + 4 MiB (with the scene, + the simulated "
        "camera's one rendering of it); first part <= 40 ms + 20 ms\n");
    remove_scratch();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string_view{argv[1]} == "camera")
        return camera_main(argv[2], atoi(argv[3]));
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: fp_bench BUILD_DIR [SECONDS_PER_FIGURE]\n");
        return 2;
    }
    double seconds = 2.0;
    if (argc == 3) {
        char *end = nullptr;
        seconds = strtod(argv[2], &end);
        if (end == argv[2] || *end != '\0' || !(seconds > 0 && seconds <= 3600)) {
            fprintf(stderr, "fp_bench: bad SECONDS_PER_FIGURE '%s' (a number of seconds, above 0)\n", argv[2]);
            return 2;
        }
    }
    return bench_main(argv[1], seconds);
}

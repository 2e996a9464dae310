// The camera model (scripts/bench.sh target, or model alone): inside the
// emulated ARM machine under qemu -icount shift=1 the guest's clock advances
// 2 ns per executed instruction, a core of 500 million instructions per
// second, whatever the host does (shift=2 and NEON off: 4 ns, an ARMv5-class
// core of 250 million). The simulated sensor runs on that clock,
// framepusher behind busybox httpd, and this viewer beside them.
//
//   fp_model view PATH CLOCK_FILE WARM_UP_MS RUN_MS
//       asks httpd on 127.0.0.1:80 for PATH (-: reads the program's output
//       on standard input instead, without the web server) and judges the
//       parts that show the sensor's frames of RUN_MS after its first
//       WARM_UP_MS, on the sensor's own clock (its start from CLOCK_FILE, the
//       simulated camera's CAMSIM_CLOCK_FILE), in whole frames
//       (model_window.h): records each part's last byte's time and its first
//       bytes, leaves, reads the frame numbers from the counter bands and
//       prints one line: parts, frames per second delivered, frames made,
//       frames dropped, frame age (last byte minus end of exposure) median,
//       90th percentile and worst in ms, mean JPEG bytes, parts that showed
//       no newer frame, and the most frames from one part to the next.
//       With FP_MODEL_SERVER (A.B.C.D:PORT) it asks that server instead: the
//       host's end of the HTTPS rows (bench/model_front.h); with
//       FP_MODEL_FRONT_PID it adds the front's connection child's time on
//       the processor per part of the window, in guest nanoseconds.
//   fp_model handshakes N
//       asks the host's end for N handshakes with the front, one after the
//       other, and prints the front's processor time per handshake and the
//       guest time each took, in ns.
//   fp_model spin
//       runs on the processor whenever nothing else does (model_front.h).
//   fp_model report FIGURES_FILE
//       the table of the figure lines that the guest script collected, those
//       of every core it names.
#include "model_front.h"
#include "model_window.h"
#include "part_counter.h"
#include "sim/frame_band.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <jpeglib.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using enum fp_bench::Field;

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "fp_model: %s: %s\n", what, strerror(errno));
    exit(1);
}

[[noreturn]] void die_usage()
{
    fprintf(stderr,
            "usage: fp_model view PATH CLOCK_FILE WARM_UP_MS RUN_MS\n"
            "       fp_model handshakes N\n"
            "       fp_model spin\n"
            "       fp_model report FIGURES_FILE\n");
    exit(2);
}

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long positive(const char *text)
{
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > 10000000)
        die_usage();
    return v;
}

// The counter band lies in the first rows of the picture, whose coded data
// opens the scan: this much of each part is kept, decoded after the run so
// that the viewer takes no processor time from the program while it runs.
constexpr size_t kept_bytes = 16384;

struct Part {
    int64_t last_byte_ns;
    size_t bytes;
    std::vector<uint8_t> head;
};

// The frame number in the band of a picture's first bytes; -1 when unreadable.
long long frame_number(const std::vector<uint8_t> &head)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    // A truncated picture is expected; libjpeg's memory source then ends it.
    err.emit_message = [](j_common_ptr, int) {};
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, head.data(), static_cast<unsigned long>(head.size()));
    long long seq = -1;
    if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
        d.out_color_space = JCS_GRAYSCALE;
        jpeg_start_decompress(&d);
        const int square = d.output_width >= 2 * camsim::band_width_px ? 16 : 8;
        std::vector<uint8_t> rows(size_t(d.output_width) * square);
        while (d.output_scanline < JDIMENSION(square)) {
            JSAMPROW row = rows.data() + size_t(d.output_scanline) * d.output_width;
            jpeg_read_scanlines(&d, &row, 1);
        }
        if (const auto v = camsim::read_band(rows.data(), d.output_width, 1, square))
            seq = *v;
    }
    jpeg_destroy_decompress(&d);
    return seq;
}

int connect_to_httpd(const char *path)
{
    const int fd = fp_bench::connect_model_server();
    const std::string request = std::string{"GET "} + path + " HTTP/1.0\r\n\r\n";
    if (write(fd, request.data(), request.size()) != ssize_t(request.size()))
        die("write the request");
    return fd;
}

// The sensor's clock: its start in guest nanoseconds, its frames per second
// and its frame period.
struct SensorClock {
    int64_t start_ns;
    unsigned fps;
    int64_t period_ns;
};

SensorClock read_clock(const char *clock_file)
{
    long long start = 0;
    unsigned fps = 0;
    FILE *in = fopen(clock_file, "r");
    const bool read = in && fscanf(in, "%lld %u", &start, &fps) == 2 && fps > 0;
    if (in)
        fclose(in);
    if (!read) {
        fprintf(stderr, "fp_model: no sensor clock in %s\n", clock_file);
        exit(1);
    }
    return {start, fps, 1000000000 / int64_t(fps)};
}

// Records the parts that may show the window's frames: those whose last byte
// comes after the window's first frame began (no part of its frames can come
// earlier), until the fourth part after its last frame ended. At most three
// of those can still be of the window's frames (one on its way through the
// web server as it ended, the one being compressed, the newest finished
// frame the program takes next); the fourth is past it, which
// window_figures checks from the frame numbers.
// The front's connection child and its time on the processor at the
// window's first part and at its last.
struct FrontWatch {
    long child = 0;
    int64_t first_ns = -1, last_ns = -1;
    long parts = 0;
};

std::vector<Part> watch(const char *path, const char *clock_file, long warm_up_ms, long run_ms, SensorClock &clock,
                        fp_bench::FrameWindow &window, FrontWatch &front)
{
    const int fd = std::string_view{path} == "-" ? 0 : connect_to_httpd(path);
    static uint8_t buf[65536];
    fp_bench::PartCounter counter;
    std::vector<Part> parts;
    Part current{0, 0, {}};
    int64_t from = 0, to = 0;
    int after_window = 0;
    while (after_window < 4) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "fp_model: the stream ended after %zu parts\n", parts.size());
            exit(1);
        }
        const int64_t t = now_ns();
        for (size_t at = 0; at < size_t(n);) {
            bool part_done = false, body = false;
            const size_t k = counter.feed(buf + at, size_t(n) - at, part_done, body);
            if (body && current.head.size() < kept_bytes)
                current.head.insert(current.head.end(), buf + at,
                                    buf + at + std::min(k, kept_bytes - current.head.size()));
            at += k;
            if (!part_done)
                continue;
            // The camera has started its clock by its first frame.
            if (!from) {
                clock = read_clock(clock_file);
                window = fp_bench::frame_window(warm_up_ms, run_ms, clock.fps);
                from = clock.start_ns + window.first * clock.period_ns;
                to = from + window.frames * clock.period_ns;
                if (const long pid = fp_bench::front_pid())
                    front.child = fp_bench::front_child(pid);
            }
            if (t >= from && t < to && front.child) {
                front.last_ns = fp_bench::run_ns(front.child);
                front.first_ns = front.first_ns < 0 ? front.last_ns : front.first_ns;
                ++front.parts;
            }
            if (t >= from) {
                current.last_byte_ns = t;
                current.bytes = counter.part_bytes();
                parts.push_back(std::move(current));
                after_window += t >= to;
            }
            current = Part{0, 0, {}};
        }
    }
    close(fd);
    if (counter.bad()) {
        fprintf(stderr, "fp_model: %ld parts are not JPEG pictures\n", counter.bad());
        exit(1);
    }
    return parts;
}

int view_main(const char *path, const char *clock_file, long warm_up_ms, long run_ms)
{
    SensorClock clock{};
    fp_bench::FrameWindow window{};
    FrontWatch front;
    const std::vector<Part> parts = watch(path, clock_file, warm_up_ms, run_ms, clock, window, front);
    std::vector<fp_bench::SeenPart> seen;
    for (const Part &p : parts) {
        const long long seq = frame_number(p.head);
        if (seq < 0) {
            fprintf(stderr, "fp_model: a part without a readable frame number\n");
            return 1;
        }
        seen.push_back({seq, p.last_byte_ns, p.bytes});
    }
    const fp_bench::RoundFigures r = fp_bench::window_figures(seen, clock.start_ns, clock.period_ns, window);
    if (r.fault != fp_bench::WindowFault::none) {
        fprintf(stderr, "fp_model: frames %lld to %lld: %s\n", window.first, window.first + window.frames - 1,
                r.fault == fp_bench::WindowFault::too_few_parts ? "fewer than two parts show them"
                                                                : "no part after them: one may still have come");
        return 1;
    }
    const std::vector<double> &v = r.v;
    printf("%.0f %.3f %.0f %.0f %.2f %.2f %.2f %.0f %.0f %.0f", v[parts_f], v[fps_f], v[made_f], v[dropped_f], v[med_f],
           v[p90_f], v[worst_f], v[bytes_f], v[stale_f], v[step_f]);
    if (fp_bench::front_pid()) {
        if (!front.child || front.first_ns < 0 || front.parts < 2) {
            fprintf(stderr, "fp_model: no time on the processor of the front's child %ld\n", front.child);
            return 1;
        }
        printf(" %.0f", double(front.last_ns - front.first_ns) / double(front.parts - 1));
    }
    printf("\n");
    return 0;
}

// ---------------------------------------------------------------------------
// The report
// ---------------------------------------------------------------------------

// Figure lines "m CORE SOURCE SIZE MODE FPS ROUND" and view's values (SOURCE
// "scene" behind httpd, "scene,pipe" read straight from the program), and
// "f CORE SOURCE SIZE MODE ROUND NS BYTES": the floor's compression of one
// frame in guest nanoseconds, and its JPEG bytes. CORE names the box's core
// and speed, "_" for a space ("no_NEON_250M").
struct Key {
    std::string core, source, size, mode;
    unsigned fps;
    bool operator<(const Key &o) const
    {
        return std::tie(core, source, size, mode, fps) < std::tie(o.core, o.source, o.size, o.mode, o.fps);
    }
};

std::string core_label(std::string core)
{
    std::replace(core.begin(), core.end(), '_', ' ');
    return core;
}

int report_main(const char *path)
{
    FILE *in = fopen(path, "r");
    if (!in)
        die(path);
    std::map<Key, std::vector<std::vector<double>>> runs;
    std::map<std::tuple<std::string, std::string, std::string, std::string>, double> floor_ms;
    std::map<std::string, std::pair<double, double>> handshake_ms;
    char line[512], kind[8], core[32], source[16], size[32], mode[8];
    while (fgets(line, sizeof line, in)) {
        unsigned fps = 0;
        int round = 0, used = 0;
        if (sscanf(line, "%7s %31s %15s %31s %7s %n", kind, core, source, size, mode, &used) != 5)
            continue;
        const char *rest = line + used;
        // "h CORE - - - CPU_NS GUEST_NS": one handshake with the front.
        double cpu_ns = 0, guest_ns = 0;
        if (kind[0] == 'h') {
            if (sscanf(rest, "%lf %lf", &cpu_ns, &guest_ns) == 2)
                handshake_ms[core] = {cpu_ns / 1e6, guest_ns / 1e6};
            continue;
        }
        if (kind[0] == 'f') {
            double ns = 0;
            if (sscanf(rest, "%d %lf", &round, &ns) == 2 && round == 1)
                floor_ms[{core, source, size, mode}] = ns / 1e6;
            continue;
        }
        // One value more on the HTTPS rows: the front's ns per part.
        static_assert(field_count == 10, "one %lf below for each field");
        std::vector<double> v(field_count + 1, -1);
        if (sscanf(rest, "%u %d %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &fps, &round, &v[0], &v[1], &v[2], &v[3],
                   &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]) >= 2 + field_count)
            runs[Key{core, source, size, mode, fps}].push_back(v);
    }
    fclose(in);
    printf(
        "The camera model: qemu-system-arm -M virt, one Cortex-A15; core \"NEON 500M\": with NEON, -icount "
        "shift=1 (500 million instructions per second of guest time); \"no NEON 250M\": -cpu cortex-a15,neon=off, "
        "-icount shift=2 (250 million, an ARMv5-class camera's core). The simulated sensor on the guest's clock, "
        "framepusher behind busybox httpd, a viewer in the guest; rows \"https\": the HTTPS front between httpd and "
        "the viewer, whose TLS runs on the host (certificate pinned). Goal: the sensor's frames per second, and a "
        "frame age within its floor, one frame's compression (b) after the end of exposure plus at most one frame "
        "period.\n\n");
    printf(
        "| core | picture | sensor fps | fps delivered | dropped / made | age median ms | age p90 ms | age worst ms "
        "| floor: b ms ... + period | JPEG bytes | front ms / picture | same twice |\n");
    printf("|---|---|--:|--:|--:|--:|--:|--:|---|--:|--:|---|\n");
    int status = 0;
    for (const auto &[k, rs] : runs) {
        const std::vector<double> &a = rs[0];
        const double period_ms = 1000.0 / k.fps;
        char twice[64] = "(once)";
        if (rs.size() > 1) {
            const fp_bench::Twice t = fp_bench::same_twice(a, rs[1], period_ms);
            status = t.same ? status : 3;
            snprintf(twice, sizeof twice, "%.2f %%, %.2f ms %s", t.count * 100, t.age_ms, t.same ? "ok" : "NO");
        }
        if (a[stale_f] > 0) {
            fprintf(stderr, "fp_model: %s %s %s %s: a frame shown twice or out of order\n", k.core.c_str(),
                    k.source.c_str(), k.size.c_str(), k.mode.c_str());
            status = 1;
        }
        // The floor of a row read from the pipe is its picture's.
        const auto fl = floor_ms.find({k.core, k.source.substr(0, k.source.find(',')), k.size, k.mode});
        char floor_text[48] = "-";
        if (fl != floor_ms.end())
            snprintf(floor_text, sizeof floor_text, "%.1f ... %.1f", fl->second, fl->second + period_ms);
        // The front's share of a picture's time: its work per part against
        // the time between two parts.
        char front_text[48] = "-";
        if (a[field_count] >= 0)
            snprintf(front_text, sizeof front_text, "%.2f (%.1f %%)", a[field_count] / 1e6,
                     a[field_count] / 1e7 * a[fps_f]);
        printf("| %s | %s %s %s | %u | %.2f | %.0f / %.0f | %.1f | %.1f | %.1f | %s | %.0f | %s | %s |\n",
               core_label(k.core).c_str(), k.source.c_str(), k.size.c_str(), k.mode.c_str(), k.fps, a[fps_f],
               a[dropped_f], a[made_f], a[med_f], a[p90_f], a[worst_f], floor_text, a[bytes_f], front_text, twice);
    }
    if (!handshake_ms.empty())
        printf("\n");
    for (const auto &[core_name, ms] : handshake_ms)
        printf(
            "Handshake with the front on core \"%s\": %.0f ms of its processor time, %.0f ms of the guest's time "
            "from the viewer's connect to its end.\n",
            core_label(core_name).c_str(), ms.first, ms.second);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "view" && argc == 6)
        return view_main(argv[2], argv[3], positive(argv[4]), positive(argv[5]));
    if (mode == "handshakes" && argc == 3)
        return fp_bench::handshakes(positive(argv[2]));
    if (mode == "spin" && argc == 2)
        fp_bench::spin();
    if (mode == "report" && argc == 3)
        return report_main(argv[2]);
    die_usage();
}

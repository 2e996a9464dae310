// v4l2_probe: sets up a V4L2 capture device for the camera's program, and
// records how a driver answers the requests that the program and a capture
// application make (scripts/camera-box.sh --probe runs it on the kernel's
// vivid driver; sim/vivid-answers.txt is its record).
//
//   v4l2_probe [-d DEVICE] input N          select input N (VIDIOC_S_INPUT)
//   v4l2_probe [-d DEVICE] format FOURCC    make FOURCC the current pixel format, size kept
//   v4l2_probe [-d DEVICE] show             the current input and format, one line
//   v4l2_probe [-d DEVICE] answers INPUT... the behaviours, input by input
//   v4l2_probe [-d DEVICE] userptr          whether user-pointer buffers are granted
//
// Every answer is one line "name: value"; a refused request shows its errno
// name. Status 1 when a set-up request fails, 2 on a bad command line.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// Buffer type for every request here. In struct v4l2_streamparm it is also the first word, which
// is why program_parm_words begins with 1.
constexpr uint32_t capture = V4L2_BUF_TYPE_VIDEO_CAPTURE;
// Sizes both the REQBUFS request and the memory in Streaming, and serves as the first index out of
// range. The printed labels spell out 4, and 12 dequeues, so a change here has to reach them too.
constexpr uint32_t buffer_count = 4;
// The program's VIDIOC_S_PARM payload: capability 1, capturemode 640,
// timeperframe 360/0.
constexpr uint32_t program_parm_words[4] = {1, 1, 640, 360};

// Set by main from -d before any command runs; open_device reads it on every open, including the
// second descriptor in probe_read.
const char *device = "/dev/video0";

std::string errno_name(int e)
{
    // The glibc call returns null for a number it does not know; the number itself is then
    // printed.
    const char *n = strerrorname_np(e);
    return n ? n : std::to_string(e);
}

std::string fourcc_text(uint32_t f)
{
    std::string s;
    // The first character sits in the lowest byte: 0x32315559 gives 0x59, 0x55, 0x31, 0x32, which
    // reads "YU12". Bytes outside printable ASCII become a dot, so the answer stays on one line.
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((f >> (8 * i)) & 0xff);
        s += c >= 0x20 && c < 0x7f ? c : '.';
    }
    return s;
}

uint32_t fourcc_of(std::string_view s)
{
    // Zero stands for "not four characters"; main tests for it before it opens the device.
    return s.size() == 4 ? v4l2_fourcc(s[0], s[1], s[2], s[3]) : 0;
}

// One request; its errno name on failure, "ok" on success.
template <typename T>
std::string req(int fd, unsigned long code, T *arg)
{
    // Callers compare the result with "ok", which no errno name or number can equal. The driver's
    // changes to *arg stay visible to the caller, and most answers are read from there.
    return ioctl(fd, code, arg) < 0 ? errno_name(errno) : "ok";
}

void line(const char *name, const std::string &value)
{
    printf("%s: %s\n", name, value.c_str());
}

std::string flags_text(uint32_t flags)
{
    // Bits without an entry here still show in the hex number. For example 0x2002 prints as
    // "0x2002 (QUEUED|TIMESTAMP_MONOTONIC)", and 0 as "0x0" without parentheses.
    static constexpr struct {
        uint32_t bit;
        const char *name;
    } names[] = {{V4L2_BUF_FLAG_MAPPED, "MAPPED"},
                 {V4L2_BUF_FLAG_QUEUED, "QUEUED"},
                 {V4L2_BUF_FLAG_DONE, "DONE"},
                 {V4L2_BUF_FLAG_ERROR, "ERROR"},
                 {V4L2_BUF_FLAG_TIMECODE, "TIMECODE"},
                 {V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, "TIMESTAMP_MONOTONIC"},
                 {V4L2_BUF_FLAG_TSTAMP_SRC_SOE, "TSTAMP_SRC_SOE"},
                 {V4L2_BUF_FLAG_KEYFRAME, "KEYFRAME"}};
    std::string s;
    for (const auto &n : names)
        if (flags & n.bit)
            s += std::string{s.empty() ? "" : "|"} + n.name;
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", flags);
    return std::string{hex} + (s.empty() ? "" : " (" + s + ")");
}

std::string field_text(uint32_t f)
{
    // Indexed by the value of enum v4l2_field, so the order must stay that of the kernel header: 0
    // is ANY, 4 is INTERLACED. A value from 10 on is printed as a number.
    static constexpr const char *names[] = {"ANY",    "NONE",   "TOP",       "BOTTOM",        "INTERLACED",
                                            "SEQ_TB", "SEQ_BT", "ALTERNATE", "INTERLACED_TB", "INTERLACED_BT"};
    return f < std::size(names) ? names[f] : std::to_string(f);
}

std::string format_text(const v4l2_pix_format &p)
{
    return fourcc_text(p.pixelformat) + " " + std::to_string(p.width) + "x" + std::to_string(p.height) +
           " bytesperline=" + std::to_string(p.bytesperline) + " sizeimage=" + std::to_string(p.sizeimage) +
           " field=" + field_text(p.field);
}

std::string caps_text(uint32_t caps)
{
    std::string s;
    // Each name brings its own leading space, so 0x05000000 becomes "0x05000000 READWRITE
    // STREAMING" and a value with neither bit is the bare hex number.
    if (caps & V4L2_CAP_READWRITE)
        s += " READWRITE";
    if (caps & V4L2_CAP_STREAMING)
        s += " STREAMING";
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", caps);
    return hex + s;
}

double now_ms()
{
    timespec ts{};
    // The monotonic clock has an arbitrary start but does not jump when the wall clock is set, so
    // only differences between two calls mean anything.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string ms_text(double ms)
{
    char b[32];
    snprintf(b, sizeof b, "%.0f ms", ms);
    return b;
}

int open_device(int flags = 0)
{
    // Ends the program with status 1 on failure, so callers use the descriptor unchecked. They all
    // leave flags at 0 and get a blocking descriptor, which the timed DQBUF and read probes depend
    // on.
    const int fd = open(device, O_RDWR | flags);
    if (fd < 0) {
        fprintf(stderr, "v4l2_probe: %s: %s\n", device, strerror(errno));
        exit(1);
    }
    return fd;
}

v4l2_format get_format(int fd)
{
    v4l2_format f{};
    f.type = capture;
    // Exits on failure like open_device; a returned format is therefore the driver's own answer,
    // ready to be modified and sent back with S_FMT or TRY_FMT.
    if (ioctl(fd, VIDIOC_G_FMT, &f) < 0) {
        fprintf(stderr, "v4l2_probe: VIDIOC_G_FMT: %s\n", strerror(errno));
        exit(1);
    }
    return f;
}

// A SIGALRM that interrupts a blocking request instead of restarting it.
void on_alarm(int) {}

void arm_alarm(int ms)
{
    // The zeroed sa_flags leave out SA_RESTART, so an interrupted call returns EINTR. The handler
    // has to be installed although it does nothing, because the default action of SIGALRM ends the
    // process.
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    // A zero it_interval makes the timer fire once. Seconds and microseconds are split because
    // tv_usec must stay below a million: 300 ms is 0 s and 300000 us, 1500 ms would be 1 s and
    // 500000 us.
    itimerval t{};
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
}

// ---- set-up commands ------------------------------------------------------

int cmd_input(int n)
{
    const int fd = open_device();
    int index = n;
    if (ioctl(fd, VIDIOC_S_INPUT, &index) < 0) {
        fprintf(stderr, "v4l2_probe: VIDIOC_S_INPUT %d: %s\n", n, strerror(errno));
        return 1;
    }
    // Only the name is wanted from ENUMINPUT. The zeroed struct makes it print as an empty string
    // if the request fails, and the command still succeeds.
    v4l2_input in{};
    in.index = static_cast<uint32_t>(n);
    ioctl(fd, VIDIOC_ENUMINPUT, &in);
    printf("input %d (%s): %s\n", n, reinterpret_cast<const char *>(in.name),
           format_text(get_format(fd).fmt.pix).c_str());
    close(fd);
    return 0;
}

int cmd_format(uint32_t fourcc)
{
    const int fd = open_device();
    v4l2_format f = get_format(fd);
    f.fmt.pix.pixelformat = fourcc;
    // Zero lets the driver work out both sizes for the new pixel format; the values from G_FMT
    // belong to the old one.
    f.fmt.pix.bytesperline = 0;
    f.fmt.pix.sizeimage = 0;
    if (ioctl(fd, VIDIOC_S_FMT, &f) < 0) {
        fprintf(stderr, "v4l2_probe: VIDIOC_S_FMT: %s\n", strerror(errno));
        return 1;
    }
    // S_FMT may succeed and still substitute another pixel format, so success is judged by what
    // came back in f.
    if (f.fmt.pix.pixelformat != fourcc) {
        fprintf(stderr, "v4l2_probe: the driver keeps %s, not %s\n", fourcc_text(f.fmt.pix.pixelformat).c_str(),
                fourcc_text(fourcc).c_str());
        return 1;
    }
    printf("format: %s\n", format_text(f.fmt.pix).c_str());
    close(fd);
    return 0;
}

int cmd_show()
{
    const int fd = open_device();
    // Stays -1 in the output when the driver refuses G_INPUT.
    int index = -1;
    ioctl(fd, VIDIOC_G_INPUT, &index);
    printf("input %d: %s\n", index, format_text(get_format(fd).fmt.pix).c_str());
    close(fd);
    return 0;
}

v4l2_requestbuffers userptr_buffers(uint32_t count)
{
    v4l2_requestbuffers rb{};
    // A count of 0 is also valid: REQBUFS then frees the buffers, as the end of probe_streaming
    // does.
    rb.count = count;
    rb.type = capture;
    rb.memory = V4L2_MEMORY_USERPTR;
    return rb;
}

// REQBUFS for four user-pointer buffers, its answer on the line `label`.
std::string request_userptr(int fd, const char *label)
{
    v4l2_requestbuffers rb = userptr_buffers(buffer_count);
    std::string r = req(fd, VIDIOC_REQBUFS, &rb);
    // The driver writes the number it really granted into rb.count, which may differ from the four
    // asked for. The caller gets the plain result and decides whether to go on.
    line(label, r == "ok" ? "ok, count=" + std::to_string(rb.count) : r);
    return r;
}

int cmd_userptr()
{
    const int fd = open_device();
    // A refusal is an answer like any other here: it goes on the line, and the status stays 0.
    request_userptr(fd, "REQBUFS userptr count=4");
    close(fd);
    return 0;
}

// ---- the behaviours ------------------------------------------------------

struct Streaming {
    // Borrowed from cmd_answers, which closes it.
    int fd;
    uint32_t sizeimage;
    std::vector<std::vector<uint8_t>> mem;  // each buffer's memory, with slack in front

    // Each block is sizeimage + 128 bytes, so 64 bytes lie in front and 64 behind. A shift of 1
    // still leaves 63 spare bytes at the end. Adding 64 keeps the alignment of the allocation, so
    // shift 1 gives an odd address.
    uint8_t *ptr(uint32_t i, uint32_t shift = 0) { return mem[i].data() + 64 + shift; }
};

std::string qbuf(Streaming &s, uint32_t index, uint32_t length, uint32_t shift = 0)
{
    v4l2_buffer b{};
    b.index = index;
    b.type = capture;
    b.memory = V4L2_MEMORY_USERPTR;
    // An index past the end borrows the memory of buffer 0. This avoids reading outside mem, and
    // leaves the index as the only thing wrong with the request.
    b.m.userptr = reinterpret_cast<unsigned long>(s.ptr(index < s.mem.size() ? index : 0, shift));
    b.length = length;
    return req(s.fd, VIDIOC_QBUF, &b);
}

std::string dqbuf(int fd, v4l2_buffer &b)
{
    // Cleared on every call, because the driver fills in index, flags, sequence and timestamp, and
    // values from the previous frame must not show through.
    b = v4l2_buffer{};
    b.type = capture;
    b.memory = V4L2_MEMORY_USERPTR;
    return req(fd, VIDIOC_DQBUF, &b);
}

double timestamp_ms(const v4l2_buffer &b)
{
    return static_cast<double>(b.timestamp.tv_sec) * 1e3 + static_cast<double>(b.timestamp.tv_usec) / 1e3;
}

void probe_setup(int fd)
{
    v4l2_capability cap{};
    const std::string r = req(fd, VIDIOC_QUERYCAP, &cap);
    line("1 QUERYCAP capabilities", r == "ok" ? caps_text(cap.capabilities) : r);
    line("1 QUERYCAP device_caps", r == "ok" ? caps_text(cap.device_caps) : r);

    v4l2_cropcap cc{};
    cc.type = capture;
    std::string c = req(fd, VIDIOC_CROPCAP, &cc);
    if (c == "ok") {
        const v4l2_rect &d = cc.defrect;
        c = "ok, defrect " + std::to_string(d.left) + "," + std::to_string(d.top) + " " + std::to_string(d.width) +
            "x" + std::to_string(d.height);
    }
    line("3 CROPCAP", c);
    v4l2_crop crop{};
    crop.type = capture;
    // Sent even when CROPCAP was refused, with whatever cc then holds, so that S_CROP has an
    // answer in either case.
    crop.c = cc.defrect;
    line("3 S_CROP defrect", req(fd, VIDIOC_S_CROP, &crop));

    v4l2_format f = get_format(fd);
    f.fmt.pix.field = V4L2_FIELD_INTERLACED;
    const std::string sf = req(fd, VIDIOC_S_FMT, &f);
    line("4 S_FMT field=INTERLACED, answer", sf == "ok" ? format_text(f.fmt.pix) : sf);
    // Asked again after S_FMT, to show what the driver kept and not just what it answered.
    line("2 G_FMT", format_text(get_format(fd).fmt.pix));

    v4l2_format t = get_format(fd);
    // One and a half bytes per pixel, rounded up: width 640 gives 960, width 641 gives 962.
    // TRY_FMT leaves the current format alone, so the later streaming is unaffected.
    t.fmt.pix.bytesperline = (3 * t.fmt.pix.width + 1) / 2;
    const std::string tf = req(fd, VIDIOC_TRY_FMT, &t);
    line("2 TRY_FMT bytesperline=(3*width+1)/2, answer", tf == "ok" ? format_text(t.fmt.pix) : tf);

    v4l2_streamparm p{};
    // Four words laid over the start of the struct: type 1, capability 1, capturemode 640,
    // numerator 360. The denominator is not copied; it is the 0 from the initialisation.
    memcpy(&p, program_parm_words, sizeof program_parm_words);
    const std::string sp = req(fd, VIDIOC_S_PARM, &p);
    char b[128];
    snprintf(b, sizeof b, "%s, capability=0x%x capturemode=%u timeperframe=%u/%u", sp.c_str(),
             p.parm.capture.capability, p.parm.capture.capturemode, p.parm.capture.timeperframe.numerator,
             p.parm.capture.timeperframe.denominator);
    line("5 S_PARM capturemode=640 timeperframe=360/0, answer", b);
    v4l2_streamparm g{};
    g.type = capture;
    const std::string gp = req(fd, VIDIOC_G_PARM, &g);
    snprintf(b, sizeof b, "%s, capturemode=%u timeperframe=%u/%u", gp.c_str(), g.parm.capture.capturemode,
             g.parm.capture.timeperframe.numerator, g.parm.capture.timeperframe.denominator);
    line("5 G_PARM after", b);
}

void probe_streaming(int fd)
{
    // sizeimage is read after probe_setup has made its S_FMT call, so the memory fits the format
    // that will be streamed.
    Streaming s{fd, get_format(fd).fmt.pix.sizeimage, {}};
    for (uint32_t i = 0; i < buffer_count; ++i)
        s.mem.emplace_back(s.sizeimage + 128);
    if (request_userptr(fd, "12 REQBUFS userptr count=4") != "ok")
        return;

    v4l2_buffer q{};
    q.index = 0;
    q.type = capture;
    q.memory = V4L2_MEMORY_USERPTR;
    const std::string qb = req(fd, VIDIOC_QUERYBUF, &q);
    line("8 QUERYBUF 0 before any QBUF",
         qb == "ok" ? "ok, length=" + std::to_string(q.length) + " flags=" + flags_text(q.flags) : qb);
    line("8 QBUF length=sizeimage-1", qbuf(s, 0, s.sizeimage - 1));
    line("8 QBUF index=4 (out of range)", qbuf(s, buffer_count, s.sizeimage));
    // If the driver accepts this pointer, buffer 0 stays queued at the shifted address, and the
    // next request meets an index already in use.
    line("8 QBUF user pointer 1 byte off alignment", qbuf(s, 0, s.sizeimage, 1));
    line("8 QBUF index 0 again (already queued)", qbuf(s, 0, s.sizeimage, 1));
    for (uint32_t i = 1; i < buffer_count; ++i)
        qbuf(s, i, s.sizeimage);

    int type = capture;
    line("9 STREAMON", req(fd, VIDIOC_STREAMON, &type));
    // Taken once STREAMON has returned, so the time to the first frame leaves out the time
    // STREAMON itself took.
    const double on = now_ms();
    v4l2_buffer b{};
    std::string seqs, flags;
    double first_ts = 0, last_ts = 0;
    constexpr int frames = 12;
    for (int k = 0; k < frames; ++k) {
        const std::string d = dqbuf(fd, b);
        if (d != "ok") {
            line("9 DQBUF", d);
            return;
        }
        if (k == 0) {
            line("9 first DQBUF after STREAMON", ms_text(now_ms() - on));
            line("7 flags of the dequeued buffer", flags_text(b.flags));
            line("4 field of the dequeued buffer", field_text(b.field));
            line("7 bytesused of the dequeued buffer", std::to_string(b.bytesused));
            first_ts = timestamp_ms(b);
        }
        if (!seqs.empty())
            seqs += ',';
        seqs += std::to_string(b.sequence);
        last_ts = timestamp_ms(b);
        // Only dequeues 0 to 7 queue their buffer again. With the four queued at the start that
        // makes 12 in all, so the 12th dequeue empties the queue, as the two DQBUF probes below
        // need. Buffer 0 goes back with the same one-byte shift it had before.
        if (k < frames - static_cast<int>(buffer_count))
            qbuf(s, b.index, s.sizeimage, b.index == 0 ? 1 : 0);
    }
    line("9 sequence of 12 dequeues", seqs);
    char fps[32];
    // Twelve timestamps span eleven intervals: 440 ms between first and last gives 11 / 0.44 =
    // 25.0.
    snprintf(fps, sizeof fps, "%.1f", (frames - 1) / ((last_ts - first_ts) / 1e3));
    line("9 frames per second (timestamps)", fps);

    // Every buffer is now the program's: nothing is queued.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    line("6 DQBUF nothing queued, non-blocking", dqbuf(fd, b));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Armed after O_NONBLOCK is cleared and just before the wait; without it a DQBUF on an empty
    // queue could block for good.
    arm_alarm(300);
    const double t0 = now_ms();
    const std::string blocked = dqbuf(fd, b);
    line("6 DQBUF nothing queued, blocking, SIGALRM after 300 ms", blocked + " after " + ms_text(now_ms() - t0));

    line("9 STREAMOFF", req(fd, VIDIOC_STREAMOFF, &type));
    // STREAMOFF takes every buffer out of the driver's queues, so all four are queued again before
    // the restart. The sequence number then tells whether the counter starts over.
    for (uint32_t i = 0; i < buffer_count; ++i)
        qbuf(s, i, s.sizeimage);
    req(fd, VIDIOC_STREAMON, &type);
    dqbuf(fd, b);
    line("9 first sequence after a second STREAMON", std::to_string(b.sequence));
    req(fd, VIDIOC_STREAMOFF, &type);
    // Frees the driver's buffers while the memory in s still exists.
    v4l2_requestbuffers none = userptr_buffers(0);
    req(fd, VIDIOC_REQBUFS, &none);
}

void probe_read(int fd)
{
    const uint32_t size = get_format(fd).fmt.pix.sizeimage;
    std::vector<uint8_t> buf(size);
    // Each count passed in is at most size, the length of buf. A short read shows as its n, a
    // failure as its errno name, both with the time taken.
    auto timed_read = [&](const char *name, size_t count) {
        const double t0 = now_ms();
        const ssize_t n = read(fd, buf.data(), count);
        line(name, (n < 0 ? errno_name(errno) : "n=" + std::to_string(n)) + " after " + ms_text(now_ms() - t0));
    };
    timed_read("10 first read of sizeimage", size);
    timed_read("10 second read of sizeimage", size);
    usleep(200'000);
    timed_read("10 read of sizeimage after 200 ms", size);
    // The full read that follows this one shows by its n whether the driver hands out the rest of
    // the same frame or a whole one.
    timed_read("10 read of half sizeimage", size / 2);
    timed_read("10 next read of sizeimage", size);

    // Opened while fd still holds the stream begun by its reads, so the two answers show how the
    // driver treats a second user.
    const int other = open_device();
    const ssize_t n = read(other, buf.data(), size);
    line("10 read on a second descriptor", n < 0 ? errno_name(errno) : "n=" + std::to_string(n));
    v4l2_requestbuffers rb = userptr_buffers(buffer_count);
    line("10 REQBUFS on a second descriptor", req(other, VIDIOC_REQBUFS, &rb));
    close(other);
}

int cmd_answers(const std::vector<int> &inputs)
{
    const int fd0 = open_device();
    v4l2_capability cap{};
    ioctl(fd0, VIDIOC_QUERYCAP, &cap);
    // The kernel packs the version as major, minor and patch: 0x060105 prints as 6.1.5.
    printf("driver: %s, card: %s, version %u.%u.%u\n", reinterpret_cast<const char *>(cap.driver),
           reinterpret_cast<const char *>(cap.card), cap.version >> 16, (cap.version >> 8) & 0xff, cap.version & 0xff);
    // Has to come before the loop, whose S_INPUT and S_FMT requests change the current format.
    line("11 current format at load", format_text(get_format(fd0).fmt.pix));
    close(fd0);
    for (const int n : inputs) {
        int fd = open_device();
        int index = n;
        v4l2_input in{};
        in.index = static_cast<uint32_t>(n);
        ioctl(fd, VIDIOC_ENUMINPUT, &in);
        printf("\n[input %d: %s]\n", n, reinterpret_cast<const char *>(in.name));
        // A refused input costs only its own section; the loop goes on with the next one.
        if (ioctl(fd, VIDIOC_S_INPUT, &index) < 0) {
            line("S_INPUT", errno_name(errno));
            close(fd);
            continue;
        }
        v4l2_format f = get_format(fd);
        f.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
        f.fmt.pix.bytesperline = 0;
        const std::string sf = req(fd, VIDIOC_S_FMT, &f);
        line("S_FMT YU12", sf == "ok" ? format_text(f.fmt.pix) : sf);
        // Must run before probe_streaming: it sets the format, which V4L2 drivers commonly refuse
        // with EBUSY once buffers are allocated.
        probe_setup(fd);
        probe_streaming(fd);
        close(fd);
        // A fresh descriptor: read() takes over from nothing.
        fd = open_device();
        probe_read(fd);
        close(fd);
    }
    return 0;
}

int usage()
{
    fputs("usage: v4l2_probe [-d DEVICE] input N | format FOURCC | show | answers INPUT... | userptr\n", stderr);
    return 2;
}

bool number(const char *s, int &out)
{
    char *end = nullptr;
    const long v = strtol(s, &end, 10);
    out = static_cast<int>(v);
    // Testing *s rejects the empty string, which strtol would read as 0, and !*end rejects "3x".
    // The range is checked on the long, so 4294967299 fails although it may narrow to 3 in out.
    // Callers use out only when this returns true.
    return *s && !*end && v >= 0 && v < 16;
}

}  // namespace

int main(int argc, char **argv)
{
    // Line buffering, set before any output, keeps each finished answer in a redirected record
    // even if a later request hangs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int a = 1;
    if (a < argc && (strcmp(argv[a], "-h") == 0 || strcmp(argv[a], "--help") == 0)) {
        fputs(
            "usage: v4l2_probe [-d DEVICE] input N | format FOURCC | show | answers INPUT... | userptr\n"
            "Sets up a V4L2 capture device (input, pixel format) or records its answers\n"
            "to the requests of the camera's program, one line each.\n",
            stdout);
        return 0;
    }
    // A lone -d without a device is not taken here; it falls through as an unknown command and
    // ends in usage with status 2.
    if (a + 1 < argc && strcmp(argv[a], "-d") == 0) {
        device = argv[a + 1];
        a += 2;
    }
    if (a >= argc)
        return usage();
    const std::string_view cmd = argv[a++];
    int n = 0;
    if (cmd == "input" && a + 1 == argc && number(argv[a], n))
        return cmd_input(n);
    if (cmd == "format" && a + 1 == argc && fourcc_of(argv[a]) != 0)
        return cmd_format(fourcc_of(argv[a]));
    if (cmd == "show" && a == argc)
        return cmd_show();
    if (cmd == "userptr" && a == argc)
        return cmd_userptr();
    if (cmd == "answers" && a < argc) {
        std::vector<int> inputs;
        // All the numbers are checked before the device is opened, so a bad one gives the usage
        // text and not half a record.
        for (; a < argc; ++a) {
            if (!number(argv[a], n))
                return usage();
            inputs.push_back(n);
        }
        return cmd_answers(inputs);
    }
    return usage();
}

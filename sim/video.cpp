// The V4L2 capture device "/dev/video0": one sensor whose frame clock runs
// while it streams and fills the oldest queued user-pointer buffer, and read
// I/O that streams through buffers of its own, as the kernel's buffer
// framework does for a driver that offers both.
#include "devices.h"

#include "config.h"
#include "frames.h"
#include "real.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace camsim {

namespace {

constexpr uint32_t max_buffers = 32;
constexpr int64_t ns_per_s = 1'000'000'000;
// Buffers that read I/O streams through: the least a driver of this kind
// needs to keep one buffer filling while the reader holds the other.
constexpr uint32_t read_buffers = 2;
// Without a frame clock nothing but another thread can end a wait for a
// buffer; it looks again this often.
constexpr int64_t idle_wait_ns = 10'000'000;

enum class BufState : uint8_t { idle, queued, done };

struct Buffer {
    BufState state = BufState::idle;
    unsigned long userptr = 0;  // 0: a buffer of read I/O, rendered when read
    uint32_t length = 0;
    uint32_t sequence = 0;
    int64_t done_ns = 0;
};

struct Sensor {
    std::mutex mutex;
    bool opened = false;
    int64_t epoch_ns = 0;   // when streaming started
    uint64_t next_seq = 0;  // the number of the next frame not yet used, 0 at the start
    int owner_fd = -1;      // the descriptor that holds the buffers
    bool reading = false;   // the owner streams through read()
    bool streaming = false;
    uint32_t field = V4L2_FIELD_NONE;
    v4l2_rect crop{};
    std::vector<Buffer> bufs;
    std::deque<uint32_t> queued;  // oldest first
    std::deque<uint32_t> done;    // oldest first
    // read(): the buffer a reader has begun and how far; -1: none.
    int64_t read_index = -1;
    size_t read_pos = 0;
    std::vector<uint8_t> scratch;
    int64_t scratch_seq = -1;  // the frame that `scratch` holds
};

Sensor sensor;

// The queue is the device's, not the process's: programs that share a camera
// root share one sensor, and while one of them holds the buffers another gets
// EBUSY, as every descriptor but the holder's does on a real driver. The
// holder keeps a flock on a file of the root, which the kernel lets go with
// the holder's last descriptor, also when it is killed. Without a root each
// process has a camera of its own.
int claim_fd = -1;

bool claim_queue()
{
    if (config().root.empty())
        return true;
    if (claim_fd < 0)
        claim_fd = REAL(open)((config().root + "/.camsim-video0").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return claim_fd < 0 || flock(claim_fd, LOCK_EX | LOCK_NB) == 0;
}

void unclaim_queue()
{
    if (claim_fd >= 0)
        flock(claim_fd, LOCK_UN);
}

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * ns_per_s + ts.tv_nsec;
}

// A frame clock runs: CAMSIM_FPS is not 0, or CAMSIM_FRAME_MS gives the period.
bool clocked()
{
    return config().fps != 0 || config().frame_ms != 0;
}

int64_t period_ns()
{
    return config().frame_ms != 0 ? int64_t{config().frame_ms} * 1'000'000 : ns_per_s / config().fps;
}

// From the start of the stream to the end of the first frame: one period,
// or longer for a sensor that starts slowly (CAMSIM_FIRST_FRAME_MS).
int64_t first_frame_ns()
{
    return config().first_ms != 0 ? int64_t{config().first_ms} * 1'000'000 : period_ns();
}

// Frames completed since the sensor started.
uint64_t frames_completed(int64_t now)
{
    const int64_t since_first = now - sensor.epoch_ns - first_frame_ns();
    return since_first < 0 ? 0 : static_cast<uint64_t>(since_first / period_ns()) + 1;
}

int64_t completion_ns(uint64_t seq)
{
    return sensor.epoch_ns + first_frame_ns() + static_cast<int64_t>(seq) * period_ns();
}

void fill(uint32_t index, uint64_t seq, int64_t at_ns)
{
    Buffer &b = sensor.bufs[index];
    if (b.userptr)
        render_frame(reinterpret_cast<uint8_t *>(b.userptr), static_cast<uint32_t>(seq));
    b.sequence = static_cast<uint32_t>(seq);
    b.done_ns = at_ns;
    b.state = BufState::done;
    sensor.done.push_back(index);
}

// Lets the frame clock catch up with `now`: each completed frame goes to
// the oldest queued buffer, or is dropped when none is queued.
void advance(int64_t now)
{
    if (!clocked() || !sensor.streaming)
        return;
    const uint64_t completed = frames_completed(now);
    while (sensor.next_seq < completed) {
        if (sensor.queued.empty()) {
            sensor.next_seq = completed;
            break;
        }
        const uint32_t index = sensor.queued.front();
        sensor.queued.pop_front();
        fill(index, sensor.next_seq, completion_ns(sensor.next_seq));
        ++sensor.next_seq;
    }
}

// A driver pins the pages of a user-pointer buffer when it is queued, so
// they are present before the first frame lands in them. Faulting them in
// page by page while the first frame of each buffer is painted instead
// would put that cost, which a DMA engine never pays, between the frame
// and the program. Best effort: a kernel without the advice leaves it to
// the faults.
void pin_pages(unsigned long addr, size_t len)
{
    const auto page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    const unsigned long lo = addr / page * page;
    const unsigned long hi = (addr + len + page - 1) / page * page;
    madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_POPULATE_WRITE);
}

bool nonblocking(int fd)
{
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_NONBLOCK);
}

// Waits, without the lock, until `deadline`. False when a signal came.
bool sleep_until(std::unique_lock<std::mutex> &lock, int64_t deadline)
{
    const timespec ts{static_cast<time_t>(deadline / ns_per_s), static_cast<long>(deadline % ns_per_s)};
    lock.unlock();
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    lock.lock();
    return rc != EINTR;
}

// CAMSIM_CLOCK_FILE: the frame clock's start, for a reader in another
// process that works out when each frame's exposure ended from its number.
// Best effort: the stream does not depend on it.
void tell_clock_start()
{
    const std::string &path = config().clock_file;
    // The file's reader counts whole periods of CAMSIM_FPS from the start.
    if (path.empty() || config().frame_ms != 0 || config().first_ms != 0)
        return;
    const int fd = REAL(open)(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    char line[64];
    const int n = snprintf(line, sizeof line, "%lld %u\n", static_cast<long long>(sensor.epoch_ns), config().fps);
    const ssize_t ignored = write(fd, line, static_cast<size_t>(n));
    (void)ignored;
    REAL(close)(fd);
}

// The frame clock starts with the stream, and so do the sequence numbers.
void start_streaming()
{
    sensor.streaming = true;
    sensor.epoch_ns = now_ns();
    sensor.next_seq = 0;
    tell_clock_start();
}

// Waits until `fd`'s stream has a finished buffer, as a blocking dequeue
// does: while streaming, with or without buffers queued, until a frame
// lands, the descriptor is non-blocking (EAGAIN) or a signal comes (EINTR).
int wait_for_done(std::unique_lock<std::mutex> &lock, int fd)
{
    for (;;) {
        if (!sensor.streaming || sensor.owner_fd != fd)
            return -EINVAL;
        const int64_t now = now_ns();
        if (!clocked() && sensor.done.empty() && !sensor.queued.empty()) {
            const uint32_t index = sensor.queued.front();
            sensor.queued.pop_front();
            fill(index, sensor.next_seq++, now);
        }
        advance(now);
        if (!sensor.done.empty())
            return 0;
        if (nonblocking(fd))
            return -EAGAIN;
        int64_t wake = now + idle_wait_ns;
        if (clocked()) {
            if (!sensor.queued.empty())
                if (const unsigned long next = sensor.bufs[sensor.queued.front()].userptr)
                    prepare_buffer(reinterpret_cast<uint8_t *>(next));
            wake = completion_ns(sensor.next_seq);
        }
        if (!sleep_until(lock, wake))
            return -EINTR;
    }
}

uint32_t capabilities()
{
    return V4L2_CAP_VIDEO_CAPTURE | (config().can_read ? V4L2_CAP_READWRITE : 0u) |
           (config().can_stream ? V4L2_CAP_STREAMING : 0u);
}

uint32_t size_image()
{
    const Config &c = config();
    return static_cast<uint32_t>(std::max<size_t>(size_t{c.stride} * c.height, frame_bytes()));
}

void fill_format(v4l2_pix_format &pix)
{
    const Config &c = config();
    pix = v4l2_pix_format{};
    pix.width = c.width;
    pix.height = c.height;
    pix.pixelformat = c.pixelformat;  // the frames stay planar YUV 4:2:0 whatever the name
    pix.field = sensor.field;
    pix.bytesperline = c.stride;
    pix.sizeimage = size_image();
    pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
}

void describe(const Buffer &b, uint32_t index, std::string &note)
{
    const long long off = pool_offset(b.userptr, b.length);
    note = "index=" + std::to_string(index) + " offset=" + (off < 0 ? "-" : std::to_string(off));
}

void fill_buffer(v4l2_buffer &out, uint32_t index)
{
    const Buffer &b = sensor.bufs[index];
    out.index = index;
    out.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out.memory = sensor.reading ? V4L2_MEMORY_MMAP : V4L2_MEMORY_USERPTR;
    out.m.userptr = b.userptr;
    out.length = b.length;
    out.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
    if (b.state == BufState::queued)
        out.flags |= V4L2_BUF_FLAG_QUEUED;
    if (b.state == BufState::done) {
        out.flags |= V4L2_BUF_FLAG_DONE;
        out.bytesused = static_cast<uint32_t>(frame_bytes());
        out.field = sensor.field == V4L2_FIELD_INTERLACED ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
        out.sequence = b.sequence;
        out.timestamp.tv_sec = static_cast<decltype(out.timestamp.tv_sec)>(b.done_ns / ns_per_s);
        out.timestamp.tv_usec = static_cast<decltype(out.timestamp.tv_usec)>(b.done_ns % ns_per_s / 1000);
    }
}

// A driver stops streaming once the frame in flight is done: the stop
// (STREAMOFF, or the close of the descriptor that streams, also by the
// kernel at the end of the process) takes CAMSIM_STOP_MS, with the buffers
// still held. Never interrupted: the stop of a DMA engine is waited for.
void stop_streaming()
{
    if (!sensor.streaming)
        return;
    timespec left{static_cast<time_t>(config().stop_ms / 1000), static_cast<long>(config().stop_ms % 1000) * 1'000'000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {}
    sensor.streaming = false;
}

void release_buffers()
{
    stop_streaming();
    if (sensor.owner_fd >= 0)
        unclaim_queue();
    sensor.streaming = false;
    sensor.reading = false;
    sensor.bufs.clear();
    sensor.queued.clear();
    sensor.done.clear();
    sensor.read_index = -1;
    sensor.owner_fd = -1;
}

int sim_vidioc_querycap(const RequestRow &, int, void *arg, std::string &)
{
    auto &cap = *static_cast<v4l2_capability *>(arg);
    cap = v4l2_capability{};
    strncpy(reinterpret_cast<char *>(cap.driver), "camsim", sizeof cap.driver - 1);
    strncpy(reinterpret_cast<char *>(cap.card), "Simulated camera", sizeof cap.card - 1);
    strncpy(reinterpret_cast<char *>(cap.bus_info), "platform:camsim", sizeof cap.bus_info - 1);
    cap.version = 0x060100;
    cap.device_caps = capabilities();
    cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

int sim_vidioc_enum_fmt(const RequestRow &, int, void *arg, std::string &)
{
    auto &f = *static_cast<v4l2_fmtdesc *>(arg);
    if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f.index != 0)
        return -EINVAL;
    const uint32_t index = f.index;
    f = v4l2_fmtdesc{};
    f.index = index;
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    strncpy(reinterpret_cast<char *>(f.description), "Planar YUV 4:2:0", sizeof f.description - 1);
    f.pixelformat = config().pixelformat;
    return 0;
}

int sim_vidioc_cropcap(const RequestRow &, int, void *arg, std::string &)
{
    auto &cc = *static_cast<v4l2_cropcap *>(arg);
    if (cc.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    const Config &c = config();
    cc.bounds = v4l2_rect{0, 0, c.width, c.height};
    cc.defrect = cc.bounds;
    cc.pixelaspect = v4l2_fract{1, 1};
    return 0;
}

int sim_vidioc_g_crop(const RequestRow &, int, void *arg, std::string &)
{
    auto &crop = *static_cast<v4l2_crop *>(arg);
    if (crop.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    std::lock_guard lock{sensor.mutex};
    crop.c = sensor.crop;
    return 0;
}

int sim_vidioc_s_crop(const RequestRow &, int, void *arg, std::string &)
{
    const auto &crop = *static_cast<const v4l2_crop *>(arg);
    if (crop.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    // The sensor has no scaler: any rectangle is taken as the whole frame.
    std::lock_guard lock{sensor.mutex};
    sensor.crop = v4l2_rect{0, 0, config().width, config().height};
    return 0;
}

int sim_vidioc_g_fmt(const RequestRow &, int, void *arg, std::string &)
{
    auto &f = *static_cast<v4l2_format *>(arg);
    if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    std::lock_guard lock{sensor.mutex};
    fill_format(f.fmt.pix);
    return 0;
}

// The sensor's size and format are fixed; only the field order is chosen.
int set_format(v4l2_format &f, bool apply)
{
    if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    std::lock_guard lock{sensor.mutex};
    if (apply && !sensor.bufs.empty())
        return -EBUSY;
    const uint32_t field = f.fmt.pix.field == V4L2_FIELD_INTERLACED ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
    const uint32_t kept = sensor.field;
    sensor.field = field;
    fill_format(f.fmt.pix);
    if (!apply)
        sensor.field = kept;
    return 0;
}

int sim_vidioc_s_fmt(const RequestRow &, int, void *arg, std::string &)
{
    return set_format(*static_cast<v4l2_format *>(arg), true);
}

int sim_vidioc_try_fmt(const RequestRow &, int, void *arg, std::string &)
{
    return set_format(*static_cast<v4l2_format *>(arg), false);
}

int sim_vidioc_parm(const RequestRow &, int, void *arg, std::string &)
{
    auto &p = *static_cast<v4l2_streamparm *>(arg);
    if (p.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    // The frame rate is the clock's (CAMSIM_FRAME_MS, CAMSIM_FPS); the
    // request changes nothing.
    p.parm.capture = v4l2_captureparm{};
    p.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    p.parm.capture.timeperframe =
        config().frame_ms != 0 ? v4l2_fract{config().frame_ms, 1000} : v4l2_fract{config().fps ? 1u : 0u, config().fps};
    p.parm.capture.readbuffers = config().can_read ? 1 : 0;
    return 0;
}

int sim_vidioc_reqbufs(const RequestRow &, int fd, void *arg, std::string &note)
{
    auto &r = *static_cast<v4l2_requestbuffers *>(arg);
    if (r.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r.memory != V4L2_MEMORY_USERPTR || !config().can_stream)
        return -EINVAL;
    std::lock_guard lock{sensor.mutex};
    if ((sensor.owner_fd >= 0 && sensor.owner_fd != fd) || sensor.streaming)
        return -EBUSY;
    release_buffers();
    if (r.count && !claim_queue())
        return -EBUSY;
    r.count = std::min(r.count, max_buffers);
    r.capabilities = V4L2_BUF_CAP_SUPPORTS_USERPTR;
    // Until a buffer is queued its length is the one the format needs.
    sensor.bufs.assign(r.count, Buffer{.length = size_image()});
    if (r.count)
        sensor.owner_fd = fd;
    note = "count=" + std::to_string(r.count);
    return 0;
}

// The queue belongs to one descriptor, and to the requests only while no
// read() streams through it.
int check_owner(int fd)
{
    if (sensor.owner_fd != fd || sensor.reading)
        return sensor.owner_fd < 0 ? -EINVAL : -EBUSY;
    return 0;
}

int check_buffer(const v4l2_buffer &b, int fd)
{
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.memory != V4L2_MEMORY_USERPTR)
        return -EINVAL;
    return check_owner(fd);
}

// Any descriptor may look at the buffers, as with the kernel's framework.
int sim_vidioc_querybuf(const RequestRow &, int, void *arg, std::string &)
{
    auto &b = *static_cast<v4l2_buffer *>(arg);
    std::lock_guard lock{sensor.mutex};
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.index >= sensor.bufs.size())
        return -EINVAL;
    advance(now_ns());
    const uint32_t index = b.index;
    b = v4l2_buffer{};
    fill_buffer(b, index);
    return 0;
}

int sim_vidioc_qbuf(const RequestRow &, int fd, void *arg, std::string &note)
{
    auto &b = *static_cast<v4l2_buffer *>(arg);
    std::lock_guard lock{sensor.mutex};
    if (int rc = check_buffer(b, fd); rc < 0)
        return rc;
    if (b.index >= sensor.bufs.size())
        return -EINVAL;
    const long long off = pool_offset(b.m.userptr, b.length);
    note = "index=" + std::to_string(b.index) + " offset=" + (off < 0 ? "-" : std::to_string(off));
    Buffer &buf = sensor.bufs[b.index];
    if (buf.state != BufState::idle || b.length < size_image() || off < 0)
        return -EINVAL;
    advance(now_ns());
    if (buf.userptr != b.m.userptr || buf.length != b.length)
        pin_pages(b.m.userptr, b.length);
    buf.userptr = b.m.userptr;
    buf.length = b.length;
    buf.state = BufState::queued;
    sensor.queued.push_back(b.index);
    b.flags = (b.flags & ~V4L2_BUF_FLAG_DONE) | V4L2_BUF_FLAG_QUEUED;
    return 0;
}

int sim_vidioc_dqbuf(const RequestRow &, int fd, void *arg, std::string &note)
{
    auto &b = *static_cast<v4l2_buffer *>(arg);
    std::unique_lock lock{sensor.mutex};
    if (int rc = check_buffer(b, fd); rc < 0)
        return rc;
    if (int rc = wait_for_done(lock, fd); rc < 0)
        return rc;
    const uint32_t index = sensor.done.front();
    sensor.done.pop_front();
    b = v4l2_buffer{};
    fill_buffer(b, index);
    // Dequeued, the buffer is the program's: done no longer, as QUERYBUF
    // will say too.
    b.flags &= ~V4L2_BUF_FLAG_DONE;
    sensor.bufs[index].state = BufState::idle;
    describe(sensor.bufs[index], index, note);
    note += " seq=" + std::to_string(b.sequence);
    return 0;
}

int sim_vidioc_streamon(const RequestRow &, int fd, void *arg, std::string &)
{
    if (*static_cast<const int *>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || !config().can_stream)
        return -EINVAL;
    std::lock_guard lock{sensor.mutex};
    if (int rc = check_owner(fd); rc < 0)
        return rc;
    if (sensor.bufs.empty())
        return -EINVAL;
    if (!sensor.streaming)
        start_streaming();
    return 0;
}

int sim_vidioc_streamoff(const RequestRow &, int fd, void *arg, std::string &)
{
    if (*static_cast<const int *>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || !config().can_stream)
        return -EINVAL;
    std::lock_guard lock{sensor.mutex};
    if (sensor.owner_fd >= 0)
        if (int rc = check_owner(fd); rc < 0)
            return rc;
    stop_streaming();
    sensor.queued.clear();
    sensor.done.clear();
    for (Buffer &b : sensor.bufs)
        b.state = BufState::idle;
    return 0;
}

// Codes as the system header builds them for this ABI.
constexpr RequestRow video_rows[] = {
    {static_cast<uint32_t>(VIDIOC_QUERYCAP), "VIDIOC_QUERYCAP", sim_vidioc_querycap},
    {static_cast<uint32_t>(VIDIOC_ENUM_FMT), "VIDIOC_ENUM_FMT", sim_vidioc_enum_fmt},
    {static_cast<uint32_t>(VIDIOC_CROPCAP), "VIDIOC_CROPCAP", sim_vidioc_cropcap},
    {static_cast<uint32_t>(VIDIOC_G_CROP), "VIDIOC_G_CROP", sim_vidioc_g_crop},
    {static_cast<uint32_t>(VIDIOC_S_CROP), "VIDIOC_S_CROP", sim_vidioc_s_crop},
    {static_cast<uint32_t>(VIDIOC_G_FMT), "VIDIOC_G_FMT", sim_vidioc_g_fmt},
    {static_cast<uint32_t>(VIDIOC_S_FMT), "VIDIOC_S_FMT", sim_vidioc_s_fmt},
    {static_cast<uint32_t>(VIDIOC_TRY_FMT), "VIDIOC_TRY_FMT", sim_vidioc_try_fmt},
    {static_cast<uint32_t>(VIDIOC_G_PARM), "VIDIOC_G_PARM", sim_vidioc_parm},
    {static_cast<uint32_t>(VIDIOC_S_PARM), "VIDIOC_S_PARM", sim_vidioc_parm},
    {static_cast<uint32_t>(VIDIOC_REQBUFS), "VIDIOC_REQBUFS", sim_vidioc_reqbufs},
    {static_cast<uint32_t>(VIDIOC_QUERYBUF), "VIDIOC_QUERYBUF", sim_vidioc_querybuf},
    {static_cast<uint32_t>(VIDIOC_QBUF), "VIDIOC_QBUF", sim_vidioc_qbuf},
    {static_cast<uint32_t>(VIDIOC_DQBUF), "VIDIOC_DQBUF", sim_vidioc_dqbuf},
    {static_cast<uint32_t>(VIDIOC_STREAMON), "VIDIOC_STREAMON", sim_vidioc_streamon},
    {static_cast<uint32_t>(VIDIOC_STREAMOFF), "VIDIOC_STREAMOFF", sim_vidioc_streamoff},
};

#if defined(__arm__)
static_assert(sizeof(v4l2_buffer) == 68 && VIDIOC_DQBUF == 0xc0445611u);
static_assert(sizeof(v4l2_format) == 204 && VIDIOC_S_FMT == 0xc0cc5605u);
static_assert(VIDIOC_QUERYCAP == 0x80685600u && VIDIOC_S_PARM == 0xc0cc5616u);
#endif

}  // namespace

std::span<const RequestRow> video_requests()
{
    return video_rows;
}

void video_open(int)
{
    std::lock_guard lock{sensor.mutex};
    if (sensor.opened)
        return;
    sensor.opened = true;
    sensor.crop = v4l2_rect{0, 0, config().width, config().height};
}

void video_close(int fd)
{
    std::lock_guard lock{sensor.mutex};
    if (sensor.owner_fd == fd)
        release_buffers();
}

void video_misnumber(void *dequeued, std::string &note)
{
    constexpr uint32_t misnumbered = 65536;
    static_cast<v4l2_buffer *>(dequeued)->index += misnumbered;
    note += " index+" + std::to_string(misnumbered);
}

void video_exit()
{
    std::lock_guard lock{sensor.mutex};
    if (sensor.owner_fd >= 0)
        release_buffers();
}

namespace {

// The first read of a descriptor takes the queue, with buffers of its own,
// all queued, and starts the stream.
void start_reading(int fd)
{
    sensor.bufs.assign(read_buffers, Buffer{.length = size_image()});
    sensor.queued.clear();
    for (uint32_t i = 0; i < read_buffers; ++i) {
        sensor.bufs[i].state = BufState::queued;
        sensor.queued.push_back(i);
    }
    sensor.owner_fd = fd;
    sensor.reading = true;
    sensor.read_index = -1;
    start_streaming();
}

// Copies bytes [from, from + n) of frame `seq` to `dst`. A whole frame is
// rendered in place; a part comes from a whole frame rendered aside once.
void copy_frame(uint8_t *dst, uint64_t seq, size_t from, size_t n)
{
    if (from == 0 && n == frame_bytes()) {
        render_frame(dst, static_cast<uint32_t>(seq));
        return;
    }
    if (sensor.scratch_seq != static_cast<int64_t>(seq)) {
        sensor.scratch.resize(frame_bytes());
        render_frame(sensor.scratch.data(), static_cast<uint32_t>(seq));
        sensor.scratch_seq = static_cast<int64_t>(seq);
    }
    memcpy(dst, sensor.scratch.data() + from, n);
}

}  // namespace

long video_read(int fd, void *buf, size_t count, bool short_read, std::string &note)
{
    if (!config().can_read)
        return -EINVAL;
    std::unique_lock lock{sensor.mutex};
    if (sensor.owner_fd >= 0 && !(sensor.owner_fd == fd && sensor.reading))
        return -EBUSY;
    if (count == 0)
        return 0;
    if (sensor.owner_fd < 0) {
        if (!claim_queue())
            return -EBUSY;
        start_reading(fd);
    }
    if (sensor.read_index < 0) {
        if (int rc = wait_for_done(lock, fd); rc < 0)
            return rc;
        sensor.read_index = sensor.done.front();
        sensor.done.pop_front();
        sensor.bufs[static_cast<size_t>(sensor.read_index)].state = BufState::idle;
        sensor.read_pos = 0;
    }
    const auto index = static_cast<uint32_t>(sensor.read_index);
    Buffer &b = sensor.bufs[index];
    const size_t frame = frame_bytes();
    size_t n = std::min(count, frame - sensor.read_pos);
    // A short frame, as a driver hands on a frame it could not finish: the
    // read ends early and the rest of that frame is gone.
    if (short_read)
        n /= 2;
    copy_frame(static_cast<uint8_t *>(buf), b.sequence, sensor.read_pos, n);
    note = "seq=" + std::to_string(b.sequence);
    sensor.read_pos += n;
    // The rest of a frame read only in part waits for the next read.
    if (short_read || sensor.read_pos == frame) {
        b.state = BufState::queued;
        sensor.queued.push_back(index);
        sensor.read_index = -1;
    }
    return static_cast<long>(n);
}

}  // namespace camsim

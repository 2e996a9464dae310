// A small V4L2 client that drives the camera devices the way a capture
// application does. Each argument is one step; each step prints one line
// on standard output, "STEP ..." on success or "STEP error WHAT ERRNO".
// Run it under the simulated platform:
//   LD_PRELOAD=BUILD/libcamsim.so BUILD/camsim_client ion video setup stream dq
#include "akispsdk_shim.h"
#include "frame_band.h"
#include "ion_abi.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// 24 MiB. Four buffers for 1280x720 at 1920 bytes per line take 4 x 1384448 = 5537792 bytes of it.
constexpr size_t default_pool_bytes = 24u << 20;
constexpr unsigned buffer_count = 4;

// What one step leaves for the next, since a step is handed nothing but its own argument. ion sets
// pool; setup sets fmt, grab_size and stride; stream, dq, read and save build on these. There is a
// single fmt for all capture descriptors, so after use=N it still describes the descriptor that
// setup last ran on. last_frame owns nothing: it points into a dequeued buffer or into read_buf.
struct State {
    int ion_fd = -1;
    uint8_t *pool = nullptr;
    size_t pool_len = 0;
    int video_fd = -1;
    std::vector<int> video_fds;  // every capture descriptor opened, by `use` number
    int isp_fd = -1;
    v4l2_format fmt{};
    uint32_t caps = 0;
    size_t grab_size = 0;
    size_t stride = 0;
    v4l2_buffer held{};
    bool holding = false;
    std::vector<uint8_t> read_buf;
    const uint8_t *last_frame = nullptr;
};

State st;

// Prints the error line for a step from the errno of the call that just failed, so a caller must
// not make another call that sets errno in between. It does not end the program: main goes on with
// the next step.
void fail(const char *step, const char *what)
{
    // Saved first, because setitimer and printf may both change errno.
    const int err = errno;
    if (err == EINTR) {
        // The alarm has done its work: no later call is interrupted by it.
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    // strerrorname_np gives null for a number it does not know, hence the "?".
    const char *name = strerrorname_np(err);
    printf("%s error %s %s\n", step, what, name ? name : "?");
}

// The number drawn in the top rows of a frame, as text. "-" means there is nothing to look at: no
// frame, a frame narrower than the band, or fewer than band_square_px full rows of w bytes. "?"
// means the rows are there but read_band found no value in them. The width comes from st.fmt, so
// setup has to run first.
std::string band_text(const uint8_t *frame, size_t len)
{
    const size_t w = st.fmt.fmt.pix.width;
    if (!frame || w < camsim::band_width_px || len < w * camsim::band_square_px)
        return "-";
    const auto v = camsim::read_band(frame, w, 1, camsim::band_square_px);
    return v ? std::to_string(*v) : "?";
}

// Cuts at every separator and keeps empty parts: "1:heap:4096" gives three parts, "a:" gives two.
// An empty string gives one empty part, so callers may read p[0] without a size check, but must
// check before p[1]. The parts are views into s and live no longer than its text.
std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string_view::npos; from = at + 1)
        parts.push_back(s.substr(from, at - from));
    parts.push_back(s.substr(from));
    return parts;
}

// Base 0 takes decimal, 0x hexadecimal and leading-0 octal, so ioctl codes can be written in hex.
// Text without a number gives 0. The copy is there because strtoll needs a terminating NUL, which
// a view does not promise.
long long number(std::string_view s)
{
    return strtoll(std::string{s}.c_str(), nullptr, 0);
}

bool cloexec(int fd)
{
    return fcntl(fd, F_GETFD) & FD_CLOEXEC;
}

// ion[=BYTES]: allocates a block, turns its handle into a descriptor, and maps that as the pool
// the user-pointer buffers are cut from. The pool is stored only once all three calls have
// succeeded.
void step_ion(std::string_view arg)
{
    st.ion_fd = open("/dev/ion", O_RDWR);
    ion_allocation_data alloc{};
    alloc.len = arg.empty() ? default_pool_bytes : static_cast<size_t>(number(arg));
    alloc.align = 4096;
    alloc.heap_id_mask = ion_heap_mask_all;
    if (ioctl(st.ion_fd, ION_IOC_ALLOC, &alloc) < 0)
        return fail("ion", "ION_IOC_ALLOC");
    ion_fd_data map{};
    map.handle = alloc.handle;
    if (ioctl(st.ion_fd, ION_IOC_MAP, &map) < 0)
        return fail("ion", "ION_IOC_MAP");
    void *p = mmap(nullptr, alloc.len, PROT_READ | PROT_WRITE, MAP_SHARED, map.fd, 0);
    if (p == MAP_FAILED)
        return fail("ion", "mmap");
    // The number is kept for the output line only. A mapping outlives the closing of descriptors,
    // so the pool stays usable after /dev/ion is closed, and st.ion_fd is -1 from here on.
    const int ion_fd = st.ion_fd;
    close(st.ion_fd);
    st.ion_fd = -1;
    st.pool = static_cast<uint8_t *>(p);
    st.pool_len = alloc.len;
    printf("ion len=%zu handle=%d fd=%d cloexec=%d\n", alloc.len, alloc.handle, ion_fd, cloexec(map.fd));
}

// video[=nonblock|=cloexec]: any other argument opens with plain O_RDWR. Each open is added to
// video_fds and becomes the current descriptor, so the first is use=0, the second use=1.
void step_video(std::string_view arg)
{
    const int flags = O_RDWR | (arg == "nonblock" ? O_NONBLOCK : 0) | (arg == "cloexec" ? O_CLOEXEC : 0);
    st.video_fd = open("/dev/video0", flags);
    if (st.video_fd < 0)
        return fail("video", "open");
    st.video_fds.push_back(st.video_fd);
    printf("video fd=%d cloexec=%d\n", st.video_fd, cloexec(st.video_fd));
}

// use=N: the steps that follow work on the Nth capture descriptor opened
// (from 0), as a second application would.
void step_use(std::string_view arg)
{
    // A negative number turns into a huge size_t and is refused by the same test as one that is
    // too large.
    const auto n = static_cast<size_t>(number(arg));
    if (n >= st.video_fds.size())
        return (void)printf("use error usage EINVAL\n");
    st.video_fd = st.video_fds[n];
    printf("use fd=%d\n", st.video_fd);
}

// Runs as the step "ispdev", though its line begins with "isp"; the step named "isp" is
// step_ispcmd, which needs the descriptor opened here.
void step_isp(std::string_view)
{
    st.isp_fd = open("/dev/isp_char", O_RDWR | O_CLOEXEC);
    if (st.isp_fd < 0)
        return fail("isp", "open");
    printf("isp fd=%d cloexec=%d\n", st.isp_fd, cloexec(st.isp_fd));
}

// Negotiates the capture format in a fixed sequence: capabilities, crop to the default rectangle,
// read the format, write it back with the field changed, then the stream parameters. The sizes are
// stored only after every call has passed, so a failure part way leaves the earlier grab_size and
// stride in place.
void step_setup(std::string_view)
{
    v4l2_capability cap{};
    if (ioctl(st.video_fd, VIDIOC_QUERYCAP, &cap) < 0)
        return fail("setup", "VIDIOC_QUERYCAP");
    v4l2_cropcap cc{};
    cc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(st.video_fd, VIDIOC_CROPCAP, &cc) < 0)
        return fail("setup", "VIDIOC_CROPCAP");
    v4l2_crop crop{};
    crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    crop.c = cc.defrect;
    if (ioctl(st.video_fd, VIDIOC_S_CROP, &crop) < 0)
        return fail("setup", "VIDIOC_S_CROP");
    st.fmt = v4l2_format{};
    st.fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(st.video_fd, VIDIOC_G_FMT, &st.fmt) < 0)
        return fail("setup", "VIDIOC_G_FMT");
    st.fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
    if (ioctl(st.video_fd, VIDIOC_S_FMT, &st.fmt) < 0)
        return fail("setup", "VIDIOC_S_FMT");
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.capability = 1;
    parm.parm.capture.capturemode = 640;
    parm.parm.capture.timeperframe.numerator = 360;
    if (ioctl(st.video_fd, VIDIOC_S_PARM, &parm) < 0)
        return fail("setup", "VIDIOC_S_PARM");
    // S_FMT may alter the structure it is given, so the sizes below come from what the driver
    // returned and not from what was asked.
    const v4l2_pix_format &pix = st.fmt.fmt.pix;
    st.caps = cap.capabilities;
    st.grab_size = size_t{pix.bytesperline} * pix.height;
    // Rounded up to a multiple of 4096, so that each buffer starts on a page boundary of the pool.
    // For 1920 x 720 = 1382400 bytes the stride is 1384448, which is 338 pages.
    st.stride = (st.grab_size + 4095) & ~size_t{4095};
    // The pixel format code is printed straight from memory, lowest byte first; the .4 is needed
    // because no NUL follows its four characters.
    printf("setup caps=0x%08x defrect=%ux%u width=%u height=%u bpl=%u field=%u fourcc=%.4s\n", cap.capabilities,
           cc.defrect.width, cc.defrect.height, pix.width, pix.height, pix.bytesperline, pix.field,
           reinterpret_cast<const char *>(&pix.pixelformat));
}

// Hands one user-pointer buffer to the driver. On failure it has already printed the error line
// under the caller's step name, so the caller just returns; on success it prints nothing and the
// caller reports.
bool queue(const char *step, unsigned index, unsigned long userptr, size_t length)
{
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    b.m.userptr = userptr;
    b.length = static_cast<uint32_t>(length);
    if (ioctl(st.video_fd, VIDIOC_QBUF, &b) < 0) {
        fail(step, "VIDIOC_QBUF");
        return false;
    }
    return true;
}

// reqbufs[=COUNT]: requests buffers without queueing any. The driver may change the count, and the
// line shows what it returned.
void step_reqbufs(std::string_view arg)
{
    v4l2_requestbuffers req{};
    req.count = arg.empty() ? buffer_count : static_cast<uint32_t>(number(arg));
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_USERPTR;
    if (ioctl(st.video_fd, VIDIOC_REQBUFS, &req) < 0)
        return fail("reqbufs", "VIDIOC_REQBUFS");
    printf("reqbufs count=%u\n", req.count);
}

void step_streamoff(std::string_view)
{
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(st.video_fd, VIDIOC_STREAMOFF, &type) < 0)
        return fail("streamoff", "VIDIOC_STREAMOFF");
    printf("streamoff ok\n");
}

void step_streamon(std::string_view)
{
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(st.video_fd, VIDIOC_STREAMON, &type) < 0)
        return fail("streamon", "VIDIOC_STREAMON");
    printf("streamon ok\n");
}

// Four user-pointer buffers carved out of the pool, then streaming on.
void step_stream(std::string_view)
{
    v4l2_requestbuffers req{};
    req.count = buffer_count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_USERPTR;
    if (ioctl(st.video_fd, VIDIOC_REQBUFS, &req) < 0)
        return fail("stream", "VIDIOC_REQBUFS");
    // With a stride of 1384448 the buffers start at pool offsets 0, 1384448, 2768896 and 4153344.
    // Each is queued with the unrounded grab_size as its length. The first refusal ends the step
    // before streaming is switched on.
    for (unsigned i = 0; i < buffer_count; ++i)
        if (!queue("stream", i, reinterpret_cast<unsigned long>(st.pool + i * st.stride), st.grab_size))
            return;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(st.video_fd, VIDIOC_STREAMON, &type) < 0)
        return fail("stream", "VIDIOC_STREAMON");
    printf("stream stride=%zu\n", st.stride);
}

// Takes one finished buffer into st.held, which q and newest later pass back unchanged to requeue
// it. last_frame points into the buffer's own memory without copying, so its content is stable
// only until that buffer is queued again. Without O_NONBLOCK the call waits for a frame, and an
// alarm can interrupt that wait.
bool dequeue(const char *step)
{
    st.held = v4l2_buffer{};
    st.held.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    st.held.memory = V4L2_MEMORY_USERPTR;
    if (ioctl(st.video_fd, VIDIOC_DQBUF, &st.held) < 0) {
        fail(step, "VIDIOC_DQBUF");
        return false;
    }
    st.holding = true;
    st.last_frame = reinterpret_cast<const uint8_t *>(st.held.m.userptr);
    return true;
}

void step_dq(std::string_view)
{
    if (!dequeue("dq"))
        return;
    // The offset is measured from the pool start, so dividing it by the stride tells which slice
    // the driver filled. It has meaning only for buffers that lie in the pool.
    printf("dq index=%u seq=%u band=%s offset=%ld bytesused=%u flags=0x%x\n", st.held.index, st.held.sequence,
           band_text(st.last_frame, st.held.bytesused).c_str(), static_cast<long>(st.last_frame - st.pool),
           st.held.bytesused, st.held.flags);
}

// Gives back the buffer of the last dequeue, with the index, address and length DQBUF filled in.
void step_q(std::string_view)
{
    if (ioctl(st.video_fd, VIDIOC_QBUF, &st.held) < 0)
        return fail("q", "VIDIOC_QBUF");
    st.holding = false;
    printf("q index=%u\n", st.held.index);
}

// Lists the buffers that are finished but not yet dequeued, for example "0,2", or "-" for none. It
// only queries, so no buffer changes hands. An index the driver refuses counts as not finished,
// which lets it run with fewer than buffer_count buffers.
std::string done_buffers()
{
    std::string done;
    for (unsigned j = 0; j < buffer_count; ++j) {
        v4l2_buffer b{};
        b.index = j;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_USERPTR;
        if (ioctl(st.video_fd, VIDIOC_QUERYBUF, &b) == 0 && (b.flags & V4L2_BUF_FLAG_DONE)) {
            if (!done.empty())
                done += ',';
            done += std::to_string(j);
        }
    }
    return done.empty() ? "-" : done;
}

// querybuf=INDEX: what the driver says of one buffer.
void step_querybuf(std::string_view arg)
{
    v4l2_buffer b{};
    b.index = static_cast<uint32_t>(number(arg));
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    if (ioctl(st.video_fd, VIDIOC_QUERYBUF, &b) < 0)
        return fail("querybuf", "VIDIOC_QUERYBUF");
    printf("querybuf index=%u length=%u flags=0x%x\n", b.index, b.length, b.flags);
}

void step_scan(std::string_view)
{
    printf("scan done=%s\n", done_buffers().c_str());
}

// The newest finished frame: older ones go back to the driver unread.
void step_newest(std::string_view)
{
    std::string seqs;
    for (;;) {
        if (!dequeue("newest"))
            return;
        if (!seqs.empty())
            seqs += ',';
        seqs += std::to_string(st.held.sequence);
        // Checked after the dequeue: if nothing else is finished, the held frame is the newest and
        // stays held. Otherwise it is requeued and the next one taken, so seqs=3,4,5 means 3 and 4
        // went back and 5 was kept.
        if (done_buffers() == "-")
            break;
        if (ioctl(st.video_fd, VIDIOC_QBUF, &st.held) < 0)
            return fail("newest", "VIDIOC_QBUF");
    }
    printf("newest seqs=%s band=%s\n", seqs.c_str(), band_text(st.last_frame, st.held.bytesused).c_str());
}

// qbuf=INDEX:WHERE:LENGTH queues a single buffer by hand. WHERE is either "heap", for ordinary
// process memory, or a byte offset into the pool, so addresses and lengths a driver should refuse
// can be tried too.
void step_qbuf(std::string_view arg)
{
    const auto p = split(arg, ':');
    if (p.size() != 3)
        return (void)printf("qbuf error usage EINVAL\n");
    // Static, because the driver holds on to the address after this step has returned.
    static std::vector<uint8_t> heap;
    heap.resize(static_cast<size_t>(number(p[2])));
    const unsigned long ptr = p[1] == "heap" ? reinterpret_cast<unsigned long>(heap.data())
                                             : reinterpret_cast<unsigned long>(st.pool) + number(p[1]);
    if (queue("qbuf", static_cast<unsigned>(number(p[0])), ptr, static_cast<size_t>(number(p[2]))))
        printf("qbuf ok\n");
}

// read[=N[:PATH]]: one read of N bytes (default: the frame length); with
// PATH, the bytes read are appended to that file.
void step_read(std::string_view arg)
{
    const auto p = split(arg, ':');
    const size_t want = p[0].empty() ? st.grab_size : static_cast<size_t>(number(p[0]));
    // Zeroed and at least grab_size long whatever N is, so after a short read the rest of the
    // frame area holds zeroes and not the bytes of an earlier read.
    st.read_buf.assign(std::max(want, st.grab_size), 0);
    const ssize_t n = read(st.video_fd, st.read_buf.data(), want);
    if (n < 0)
        return fail("read", "read");
    st.last_frame = st.read_buf.data();
    if (p.size() > 1) {
        FILE *f = fopen(std::string{p[1]}.c_str(), "ab");
        if (!f || fwrite(st.read_buf.data(), 1, static_cast<size_t>(n), f) != static_cast<size_t>(n))
            return fail("read", "fwrite");
        fclose(f);
    }
    printf("read n=%zd band=%s\n", n, band_text(st.last_frame, static_cast<size_t>(n)).c_str());
}

// The planar frame last read or dequeued, to a file.
void step_save(std::string_view arg)
{
    const v4l2_pix_format &pix = st.fmt.fmt.pix;
    // A full-size luma plane and two chroma planes halved both ways, rows packed without padding:
    // 1280x720 gives 921600 + 2 x 640 x 360 = 1382400 bytes. Odd sizes round the chroma planes
    // down.
    const size_t len = size_t{pix.width} * pix.height + 2 * size_t{pix.width / 2} * (pix.height / 2);
    FILE *f = fopen(std::string{arg}.c_str(), "wb");
    if (!f || !st.last_frame || fwrite(st.last_frame, 1, len, f) != len)
        return fail("save", "fwrite");
    fclose(f);
    printf("save bytes=%zu\n", len);
}

void print_hex(const uint8_t *p, size_t n)
{
    for (size_t k = 0; k < n; ++k)
        printf("%02x", p[k]);
}

// isp=NAME:SIZE issues one command with a record of SIZE bytes (byte k is
// k + 1), allocated to the byte so that a driver that reads further is
// caught by the address sanitizer.
void step_ispcmd(std::string_view arg)
{
    const auto p = split(arg, ':');
    const IspCommand *cmd = nullptr;
    for (const IspCommand &c : isp_commands)
        if (p[0] == c.name)
            cmd = &c;
    if (!cmd || p.size() != 2)
        return (void)printf("isp error usage EINVAL\n");
    const size_t n = static_cast<size_t>(number(p[1]));
    // malloc(0) may return null, so an empty record still gets one byte and a real address.
    auto *rec = static_cast<uint8_t *>(malloc(n ? n : 1));
    for (size_t k = 0; k < n; ++k)
        rec[k] = static_cast<uint8_t>(k + 1);
    if (ioctl(st.isp_fd, cmd->code, rec) < 0) {
        free(rec);
        return fail("isp", cmd->name);
    }
    printf("isp %s ok", cmd->name);
    // Only commands that read have their record printed; for the others the bytes would just be
    // the pattern filled in above.
    if (cmd->dir == IspDir::read) {
        printf(" data=");
        print_hex(rec, n);
    }
    printf("\n");
    free(rec);
}

// script=WORDS:BYTES loads a sensor script of BYTES bytes, claiming WORDS.
void step_script(std::string_view arg)
{
    const auto p = split(arg, ':');
    if (p.size() != 2)
        return (void)printf("script error usage EINVAL\n");
    const size_t n = static_cast<size_t>(number(p[1]));
    auto *script = static_cast<uint8_t *>(malloc(n ? n : 1));
    // The pattern starts at 0xa0 and wraps at a byte: byte 95 is 0xff, byte 96 is 0x00.
    for (size_t k = 0; k < n; ++k)
        script[k] = static_cast<uint8_t>(0xa0 + k);
    // The record carries the claimed word count and a pointer, not the script itself. WORDS is
    // passed on as given, so it can disagree with the size of the allocation on purpose.
    struct {
        uint32_t words;
        const void *script;
    } ref{static_cast<uint32_t>(number(p[0])), script};
    // The load command is taken by position, so the build stops if the table is reordered.
    static_assert(std::string_view{isp_commands[0].name} == "ak_isp_sensor_load_conf");
    const int rc = ioctl(st.isp_fd, isp_commands[0].code, &ref);
    free(script);
    if (rc < 0)
        return fail("script", "ak_isp_sensor_load_conf");
    printf("script ok\n");
}

// ioctl=DEV:CODE[:null] issues a raw request with a zeroed 256-byte
// argument, or a null one.
void step_ioctl(std::string_view arg)
{
    const auto p = split(arg, ':');
    // Any name other than video or ion selects the ISP descriptor.
    const int fd = p[0] == "video" ? st.video_fd : p[0] == "ion" ? st.ion_fd : st.isp_fd;
    alignas(8) static uint8_t zeroes[256];
    // Cleared on every call, since an earlier request may have written its answer into the array.
    memset(zeroes, 0, sizeof zeroes);
    void *a = p.size() > 2 && p[2] == "null" ? nullptr : zeroes;
    if (ioctl(fd, static_cast<unsigned long>(number(p[1])), a) < 0)
        return fail("ioctl", std::string{p[1]}.c_str());
    printf("ioctl ok\n");
}

// write=PATH:TEXT creates or empties the file and writes TEXT. Only the first colon separates, so
// TEXT may contain more; without a colon the file is left empty.
void step_write(std::string_view arg)
{
    const size_t colon = arg.find(':');
    const std::string path{arg.substr(0, colon)};
    const std::string_view text = colon == std::string_view::npos ? "" : arg.substr(colon + 1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("write", "open");
    const ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    printf("write n=%zd\n", n);
}

// Reads through stdio, where step_write uses plain descriptors. At most 255 bytes are read and
// shown.
void step_fopen(std::string_view arg)
{
    FILE *f = fopen(std::string{arg}.c_str(), "r");
    if (!f)
        return fail("fopen", "fopen");
    char text[256] = {};
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    printf("fopen text=%.*s\n", static_cast<int>(n), text);
}

void step_stat(std::string_view arg)
{
    struct stat s {};
    if (stat(std::string{arg}.c_str(), &s) < 0)
        return fail("stat", "stat");
    printf("stat size=%lld dir=%d\n", static_cast<long long>(s.st_size), S_ISDIR(s.st_mode) ? 1 : 0);
}

void step_unlink(std::string_view arg)
{
    if (unlink(std::string{arg}.c_str()) < 0)
        return fail("unlink", "unlink");
    printf("unlink ok\n");
}

void step_close(std::string_view arg)
{
    int &fd = arg == "isp" ? st.isp_fd : arg == "ion" ? st.ion_fd : st.video_fd;
    if (close(fd) < 0)
        return fail("close", "close");
    // Replaced by -1 and not erased, so the numbers that use=N refers to do not shift. This has to
    // come before fd is reset, because fd is a reference and still holds the old number here.
    std::replace(st.video_fds.begin(), st.video_fds.end(), fd, -1);
    fd = -1;
    printf("close ok\n");
}

// O_NONBLOCK set after the open, as fcntl does it.
void step_nonblock(std::string_view)
{
    // The present flags are read first, so that setting O_NONBLOCK does not clear the others.
    const int flags = fcntl(st.video_fd, F_GETFL);
    if (flags < 0 || fcntl(st.video_fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return fail("nonblock", "fcntl");
    printf("nonblock ok\n");
}

// Counts open descriptors by probing: F_GETFD fails on a number that is not open. Numbers from
// 1024 up are not looked at.
int open_descriptors()
{
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        n += fcntl(fd, F_GETFD) >= 0;
    return n;
}

// ALLOC and MAP with records the driver can read but not write back: both
// fail with EFAULT, and the handle and the descriptor they would have made
// must not stay behind (FREE of handle 1 finds nothing, no descriptor more).
void step_ionro(std::string_view)
{
    const int ion = open("/dev/ion", O_RDWR | O_CLOEXEC);
    const long page = sysconf(_SC_PAGESIZE);
    void *p = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ion < 0 || p == MAP_FAILED)
        return fail("ionro", "open");
    auto *alloc = static_cast<ion_allocation_data *>(p);
    *alloc = {};
    alloc->len = 4096;
    alloc->align = 4096;
    alloc->heap_id_mask = ion_heap_mask_all;
    // The record is filled while the page is writable and only then locked, so the driver can copy
    // it in but fails when it copies the result out.
    mprotect(p, static_cast<size_t>(page), PROT_READ);
    const int a = ioctl(ion, ION_IOC_ALLOC, alloc) < 0 ? errno : 0;
    ion_handle_data h{1};
    const int f = ioctl(ion, ION_IOC_FREE, &h) < 0 ? errno : 0;

    // A normal allocation in writable memory, so that MAP below gets a valid handle and can fail
    // only at the write back.
    ion_allocation_data ok{};
    ok.len = 4096;
    ok.align = 4096;
    ok.heap_id_mask = ion_heap_mask_all;
    if (ioctl(ion, ION_IOC_ALLOC, &ok) < 0)
        return fail("ionro", "ION_IOC_ALLOC");
    mprotect(p, static_cast<size_t>(page), PROT_READ | PROT_WRITE);
    auto *map = static_cast<ion_fd_data *>(p);
    *map = {ok.handle, -1};
    mprotect(p, static_cast<size_t>(page), PROT_READ);
    // Counted immediately around the MAP call, so descriptors opened earlier cancel out; +0 means
    // none was left behind.
    const int before = open_descriptors();
    const int m = ioctl(ion, ION_IOC_MAP, map) < 0 ? errno : 0;
    const int more = open_descriptors() - before;
    auto name = [](int err) { return err ? strerrorname_np(err) : "ok"; };
    printf("ionro alloc=%s free=%s map=%s descriptors=%+d\n", name(a), name(f), name(m), more);
    munmap(p, static_cast<size_t>(page));
    close(ion);
}

// Empty but needed: the default action of SIGALRM would end the process, and an ignored signal
// would not interrupt a waiting call.
void on_alarm(int) {}

// alarm=MS: a signal MS milliseconds from now and every MS after, until a
// call fails with EINTR, with a handler that lets an interrupted call fail
// instead of being restarted. It repeats because on a loaded machine the first
// signal may come before the next step's call has started to wait.
void step_alarm(std::string_view arg)
{
    // Zero flags mean no SA_RESTART, which is what makes a blocked call return EINTR.
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    const long ms = static_cast<long>(number(arg));
    itimerval t{};
    // Split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us. With 0
    // both values are zero and the timer is switched off.
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_usec = ms % 1000 * 1000;
    t.it_interval = t.it_value;
    if (setitimer(ITIMER_REAL, &t, nullptr) < 0)
        return fail("alarm", "setitimer");
    printf("alarm ok\n");
}

// sleep=MS. A repeating alarm cuts the sleep short, and the step still prints ok.
void step_sleep(std::string_view arg)
{
    usleep(static_cast<useconds_t>(number(arg) * 1000));
    printf("sleep ok\n");
}

struct Step {
    const char *name;
    void (*run)(std::string_view arg);
};

// Maps the word before '=' to its function; a new step needs an entry here to be reachable.
constexpr Step steps[] = {
    {"ion", step_ion},
    {"video", step_video},
    {"use", step_use},
    {"isp", step_ispcmd},
    {"ispdev", step_isp},
    {"setup", step_setup},
    {"reqbufs", step_reqbufs},
    {"streamon", step_streamon},
    {"streamoff", step_streamoff},
    {"stream", step_stream},
    {"dq", step_dq},
    {"q", step_q},
    {"querybuf", step_querybuf},
    {"scan", step_scan},
    {"newest", step_newest},
    {"qbuf", step_qbuf},
    {"read", step_read},
    {"save", step_save},
    {"script", step_script},
    {"ioctl", step_ioctl},
    {"write", step_write},
    {"fopen", step_fopen},
    {"stat", step_stat},
    {"unlink", step_unlink},
    {"close", step_close},
    {"alarm", step_alarm},
    {"sleep", step_sleep},
    {"nonblock", step_nonblock},
    {"ionro", step_ionro},
};

}  // namespace

// Runs the arguments from left to right against the shared state. A step that fails only prints
// its line, and the exit status stays 0; an unknown step name ends the run with 2, after the steps
// before it have already taken effect.
int main(int argc, char **argv)
{
    // Line buffering also when output goes to a pipe or file, so finished lines are not lost if a
    // later step crashes or hangs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        const std::string_view a{argv[i]};
        // Only the first '=' separates, so an argument may contain others. Without one, the step
        // gets an empty argument.
        const size_t eq = a.find('=');
        const std::string_view name = a.substr(0, eq);
        const std::string_view arg = eq == std::string_view::npos ? "" : a.substr(eq + 1);
        const Step *s = nullptr;
        for (const Step &c : steps)
            if (name == c.name)
                s = &c;
        if (!s) {
            fprintf(stderr, "camsim_client: unknown step '%.*s'\n", static_cast<int>(name.size()), name.data());
            return 2;
        }
        s->run(arg);
    }
    return 0;
}

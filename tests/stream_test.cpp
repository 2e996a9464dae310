// ctest label: e2e
// The real program, end to end, on the simulated camera: response bytes,
// picture sizes and pixels, streaming and read mode as the driver sees them,
// every failure of set-up and acquisition, and the lock between instances.
#include "support/files.h"
#include "support/frames.h"
#include "support/jpeg.h"
#include "support/multipart.h"
#include "support/run.h"
#include "support/tuning_bytes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Env = std::map<std::string, std::string>;
using fp_test::read_file;
using fp_test::response_header;
using Picture = fp_test::Decoded;

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Standard error without the lines of the ISP tuning, which come first.
std::string capture_messages(const std::string &err)
{
    std::string kept;
    for (const std::string &line : lines_of(err))
        if (line.rfind("[isp_conf] ", 0) != 0 && line.rfind("[skip] ", 0) != 0)
            kept += line + "\n";
    return kept;
}

// Blocks 0 and 1 chained but never closed by a further block: no pack.
const Bytes tuning_without_pack = {0x00, 0x00, 0x08, 0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0x01, 0x00, 0x06, 0x00, 0x11, 0x22};

// The simulated camera's root, with its request log.
struct Root : fp_test::CameraRoot {
    Root() : CameraRoot("fp_stream") {}
    std::string log_path() const { return file("camsim.log"); }
};

fp_test::RunOptions on_camera(const Root &root, const Env &vars)
{
    fp_test::RunOptions o;
    o.camsim = true;
    o.env = {root.env(), "CAMSIM_LOG=" + root.log_path()};
    for (const auto &[k, v] : vars)
        o.env.push_back(k + "=" + v);
    return o;
}

// One run of the program on the simulated camera, its response read as a
// viewer reads it; a viewer that goes away ends it through SIGPIPE.
struct Program : fp_test::Child {
    Program(const Root &root, const Env &vars)
        : Child(fp_test::build_file("framepusher"), {}, on_camera(root, vars)), response(*this)
    {
    }
    // The exit status of a program that ends by itself; -1 otherwise.
    int exit_code()
    {
        const fp_test::RunResult r = wait();
        return r.signal == 0 ? r.status : -1;
    }
    // Standard output up to its end.
    std::string read_all() { return wait().out; }

    fp_test::PartReader response;
};

// Reads the response header, exactly.
#define ASSERT_HEADER(p) ASSERT_TRUE((p).response.header()) << (p).response.error()

// Reads one part: its header lines exactly, the body of the announced length
// as one whole JPEG stream, and the CR LF behind it.
std::string read_part(Program &p)
{
    const std::optional<std::string> body = p.response.next();
    EXPECT_TRUE(body) << p.response.error();
    return body.value_or("");
}

Picture decode(const std::string &jpeg)
{
    return fp_test::decode(std::string_view{jpeg});
}

// Waits until `done` holds; false when it still does not after `ms`.
template <typename Condition>
bool eventually(Condition done, int ms = fp_test::default_deadline_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The frame number that the simulated camera stamps into the top band:
// bit i (most significant first) is a square of bright or dark luma.
uint32_t frame_counter(const Picture &p, int square)
{
    uint32_t n = 0;
    for (int i = 0; i < 32; i++) {
        const size_t x = static_cast<size_t>(square * i + square / 2), y = static_cast<size_t>(square / 2);
        n = n << 1 | (p.ycbcr[(y * static_cast<size_t>(p.width) + x) * 3] > 128 ? 1u : 0u);
    }
    return n;
}

struct LogLine {
    std::string device, request, code, result, err, note;
};

std::vector<LogLine> read_log(const Root &root)
{
    std::vector<LogLine> log;
    for (const std::string &line : lines_of(read_file(root.log_path()))) {
        std::istringstream in(line);
        LogLine l;
        in >> l.device >> l.request >> l.code >> l.result >> l.err;
        std::getline(in, l.note);
        if (!l.note.empty() && l.note[0] == ' ')
            l.note.erase(0, 1);
        log.push_back(l);
    }
    return log;
}

std::vector<LogLine> requests(const std::vector<LogLine> &log, const std::string &name)
{
    std::vector<LogLine> found;
    for (const LogLine &l : log)
        if (l.request == name)
            found.push_back(l);
    return found;
}

// --- Response bytes ----------------------------------------------------------

TEST(Stream, ResponseIsTheHeaderThenWholeParts)
{
    Root root;
    Program p(root, {{"CAMSIM_WIDTH", "320"}, {"CAMSIM_HEIGHT", "240"}, {"CAMSIM_FPS", "0"}});
    ASSERT_HEADER(p);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("part " + std::to_string(i));
        const Picture pic = decode(read_part(p));
        EXPECT_EQ(pic.width, 160);
        EXPECT_EQ(pic.height, 120);
    }
    p.close_output();
    const fp_test::RunResult r = p.wait();
    EXPECT_EQ(r.signal, SIGPIPE) << "status " << r.status;
}

// The driver's name for its layout is all the program can go by: a code
// the V4L2 interface does not define (a vendor's own, or none at all) is
// taken for the planar frame that the camera's driver delivers.
TEST(Stream, FormatCodesTheInterfaceDoesNotDefineStream)
{
    for (const char *code : {"YU12", "ZZ42", "    "}) {
        SCOPED_TRACE(code);
        Root root;
        Program p(
            root,
            {{"CAMSIM_WIDTH", "320"}, {"CAMSIM_HEIGHT", "240"}, {"CAMSIM_FPS", "0"}, {"CAMSIM_PIXELFORMAT", code}});
        ASSERT_HEADER(p);
        const Picture pic = decode(read_part(p));
        EXPECT_EQ(pic.width, 160);
        EXPECT_EQ(pic.height, 120);
    }
}

// --- Sizes and pixels ----------------------------------------------------------

TEST(Stream, QueryStringChoosesThePictureSize)
{
    struct Case {
        const char *name;
        std::optional<std::string> query;
        bool full_size;
    };
    const Case cases[] = {
        {"absent", std::nullopt, false}, {"empty", "", false},       {"full", "full", true},
        {"capitals", "FULL", false},     {"suffix", "fullx", false}, {"parameter", "x=full", false},
        {"blank", "full ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Root root;
        Env env = {{"CAMSIM_WIDTH", "641"}, {"CAMSIM_HEIGHT", "481"}, {"CAMSIM_FPS", "0"}};
        if (c.query)
            env["QUERY_STRING"] = *c.query;
        Program p(root, env);
        ASSERT_HEADER(p);
        const Picture pic = decode(read_part(p));
        EXPECT_EQ(pic.width, c.full_size ? 641 : 320);
        EXPECT_EQ(pic.height, c.full_size ? 481 : 240);
    }
}

// A smooth source whose two chroma planes differ (Cb across, Cr down), so
// that swapped planes or a wrong average stand out.
Bytes source_frame(int w, int h)
{
    Bytes f(fp_test::planar_frame_bytes(w, h));
    size_t at = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f[at++] = static_cast<uint8_t>(40 + (150 * x) / w + (50 * y) / h + ((x & 1) ? 6 : 0));
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++)
            f[at++] = static_cast<uint8_t>(60 + (140 * x) / (w / 2));
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++)
            f[at++] = static_cast<uint8_t>(200 - (140 * y) / (h / 2));
    return f;
}

// What the picture should show: the source at the chosen size, as the
// reference conversion packs it, below the counter band.
double psnr_below_band(const Picture &pic, const Bytes &src, int w, int h, bool full_size, int band_rows)
{
    const Bytes want = fp_test::plain_make_yuvp(src, w, h, full_size);
    EXPECT_EQ(pic.ycbcr.size(), want.size());
    const size_t from = static_cast<size_t>(band_rows) * static_cast<size_t>(pic.width) * 3;
    double squared = 0;
    for (size_t i = from; i < std::min(want.size(), pic.ycbcr.size()); i++) {
        const double d = pic.ycbcr[i] - want[i];
        squared += d * d;
    }
    const double samples = static_cast<double>(want.size() - std::min(from, want.size()));
    return 10 * std::log10(255.0 * 255.0 / (squared / samples));
}

TEST(Stream, PicturesMatchTheSourceFrames)
{
    constexpr int w = 320, h = 240;
    const Bytes src = source_frame(w, h);
    for (bool full_size : {false, true}) {
        SCOPED_TRACE(full_size ? "full" : "half");
        Root root;
        const std::string source = root.file("source.yuv");
        fp_test::write_file(source, src);
        Env env = {{"CAMSIM_WIDTH", std::to_string(w)},
                   {"CAMSIM_HEIGHT", std::to_string(h)},
                   {"CAMSIM_FPS", "0"},
                   {"CAMSIM_SOURCE", source}};
        if (full_size)
            env["QUERY_STRING"] = "full";
        Program p(root, env);
        ASSERT_HEADER(p);
        for (int i = 0; i < 2; i++) {
            const Picture pic = decode(read_part(p));
            ASSERT_EQ(pic.width, full_size ? w : w / 2);
            EXPECT_GE(psnr_below_band(pic, src, w, h, full_size, full_size ? 16 : 8), 30.0);
        }
    }
}

// --- Streaming mode ------------------------------------------------------------

TEST(Stream, StreamingQueuesFourBuffersAtPageStridesOnce)
{
    // 100 x 50: a frame of 7500 bytes, two pages apart.
    Root root;
    Program p(root, {{"CAMSIM_WIDTH", "100"}, {"CAMSIM_HEIGHT", "50"}, {"CAMSIM_FPS", "0"}});
    ASSERT_HEADER(p);
    for (int i = 0; i < 5; i++)
        read_part(p);
    p.close_output();
    p.wait();

    const auto log = read_log(root);
    EXPECT_EQ(requests(log, "VIDIOC_REQBUFS").size(), 1u);
    EXPECT_EQ(requests(log, "VIDIOC_STREAMON").size(), 1u);
    const auto qbufs = requests(log, "VIDIOC_QBUF");
    ASSERT_GE(qbufs.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(qbufs[i].note, "index=" + std::to_string(i) + " offset=" + std::to_string(8192 * i));
    EXPECT_EQ(requests(log, "read").size(), 0u);
}

TEST(Stream, SlowReaderGetsStrictlyNewerFrames)
{
    Root root;
    Program p(root, {{"CAMSIM_WIDTH", "640"}, {"CAMSIM_HEIGHT", "480"}, {"CAMSIM_FPS", "200"}});
    ASSERT_HEADER(p);
    uint32_t last = 0;
    for (int i = 0; i < 4; i++) {
        const uint32_t n = frame_counter(decode(read_part(p)), 8);
        if (i > 0) {
            EXPECT_GT(n, last) << "part " << i;
        }
        last = n;
        // Slower than the frame clock: several frames finish meanwhile.
        usleep(100000);
    }
    p.close_output();
    p.wait();

    const std::string err = p.err();
    const auto dequeues = requests(read_log(root), "VIDIOC_DQBUF");
    EXPECT_EQ(count(err, "returned DQBUF "), dequeues.size());
    EXPECT_GT(dequeues.size(), count(err, "calling DQBUF\n")) << "older frames were handed back";
    for (const LogLine &l : dequeues)
        EXPECT_NE(err.find("returned DQBUF " + l.note.substr(6, 1) + "\n"), std::string::npos);
    // Every dequeued buffer is queued again before the next dequeue.
    const auto log = read_log(root);
    std::string held;
    for (const LogLine &l : log) {
        if (l.request == "VIDIOC_DQBUF") {
            EXPECT_EQ(held, "") << "dequeued again before re-queueing";
            held = l.note.substr(0, l.note.find(' '));
        } else if (l.request == "VIDIOC_QBUF" && !held.empty()) {
            EXPECT_EQ(l.note.substr(0, l.note.find(' ')), held);
            held.clear();
        }
    }
}

TEST(Stream, EachPartLeavesBeforeTheNextDequeue)
{
    // Tiny pictures stay far below the output buffer, so only a flush sends
    // them. Once the n-th dequeue has returned, the n-1 parts before it must
    // be in the pipe, even if the program dies right there. Without a frame
    // clock no frame is ever handed back, so every dequeue is one part.
    Root root;
    Program p(root, {{"CAMSIM_WIDTH", "16"}, {"CAMSIM_HEIGHT", "16"}, {"CAMSIM_FPS", "0"}});
    ASSERT_TRUE(eventually([&] { return count(p.err(), "returned DQBUF ") >= 4; })) << p.err();
    p.kill(SIGKILL);
    const std::string out = p.read_all();
    const size_t dequeues = count(p.err(), "returned DQBUF ");
    EXPECT_EQ(out.substr(0, response_header.size()), response_header);
    EXPECT_GE(count(out, "\xff\xd9\r\n"), dequeues - 1);
}

TEST(Stream, FrameOneByteOverTheLimitRunsOutOfDmaMemoryAtBufferThree)
{
    // bytesperline x height = 18131 x 347 = 6291457.
    Root root;
    Program p(root, {{"CAMSIM_WIDTH", "8192"}, {"CAMSIM_HEIGHT", "347"}, {"CAMSIM_STRIDE", "18131"}});
    EXPECT_EQ(p.read_all(), response_header);
    EXPECT_EQ(p.exit_code(), 255);
    EXPECT_EQ(capture_messages(p.err()), "ran out of DMA mem\n");
    const auto qbufs = requests(read_log(root), "VIDIOC_QBUF");
    ASSERT_EQ(qbufs.size(), 3u);
    EXPECT_EQ(qbufs[2].note, "index=2 offset=" + std::to_string(2 * 6295552));
    EXPECT_FALSE(root.lock_left());
}

// --- Read mode -----------------------------------------------------------------

TEST(Stream, ReadModeWinsAndShortReadsAreReadAgain)
{
    Root root;
    Program p(root, {{"CAMSIM_WIDTH", "64"},
                     {"CAMSIM_HEIGHT", "32"},
                     {"CAMSIM_FPS", "0"},
                     {"CAMSIM_CAPS", "both"},
                     {"CAMSIM_FAIL", "read:short@2"}});
    ASSERT_HEADER(p);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(decode(read_part(p)).width, 32);
    p.close_output();
    p.wait();
    EXPECT_EQ(capture_messages(p.err()), "read 1536, expected 3072\n");
    const auto log = read_log(root);
    EXPECT_EQ(requests(log, "VIDIOC_REQBUFS").size(), 0u);
    EXPECT_EQ(requests(log, "VIDIOC_DQBUF").size(), 0u);
    EXPECT_GE(requests(log, "read").size(), 4u);
}

TEST(Stream, ReadModeAtTheFrameClockStartsWithTheFirstFrameAndGoesForward)
{
    // The first read starts the stream, so the first part is frame 0; a
    // viewer slower than the clock gets frames that waited, never one twice
    // nor an older one.
    Root root;
    Program p(root,
              {{"CAMSIM_WIDTH", "640"}, {"CAMSIM_HEIGHT", "480"}, {"CAMSIM_FPS", "200"}, {"CAMSIM_CAPS", "read"}});
    ASSERT_HEADER(p);
    std::vector<uint32_t> seen;
    for (int i = 0; i < 4; i++) {
        seen.push_back(frame_counter(decode(read_part(p)), 8));
        usleep(100000);
    }
    p.close_output();
    p.wait();
    EXPECT_EQ(seen[0], 0u);
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_GT(seen[i], seen[i - 1]) << "part " << i;
    EXPECT_EQ(capture_messages(p.err()), "") << "every read a whole frame";
    EXPECT_EQ(requests(read_log(root), "VIDIOC_REQBUFS").size(), 0u);
}

TEST(Stream, ReadThatKeepsFailingEndsTheProcess)
{
    Root root;
    Program p(root,
              {{"CAMSIM_WIDTH", "64"}, {"CAMSIM_HEIGHT", "32"}, {"CAMSIM_CAPS", "read"}, {"CAMSIM_FAIL", "read:EIO"}});
    EXPECT_EQ(p.read_all(), response_header);
    EXPECT_EQ(p.exit_code(), 255);
    const std::string err = capture_messages(p.err());
    const auto lines = lines_of(err);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "read: Input/output error");
    EXPECT_EQ(count(err, "read -1, expected 3072\n"), lines.size() - 1);
    EXPECT_FALSE(root.lock_left());
}

// --- Failures ------------------------------------------------------------------

struct Failure {
    const char *name;
    Env env;
    std::string err_tail;  // what standard error ends with (all of it, tuning aside, when set-up fails)
    bool after_header;     // set-up succeeded: the header went out first
};

TEST(Stream, EveryFailureHasItsMessageAndStatus)
{
    const std::string no_init = "could not initialize v4l interface\n";
    const Failure cases[] = {
        {"ion open", {{"CAMSIM_FAIL", "open:/dev/ion:ENOENT"}}, "ION_IOC_ALLOC: Bad file descriptor\n", false},
        {"ion alloc", {{"CAMSIM_FAIL", "ION_IOC_ALLOC:ENOMEM"}}, "ION_IOC_ALLOC: Cannot allocate memory\n", false},
        {"ion map", {{"CAMSIM_FAIL", "ION_IOC_MAP"}}, "ION_IOC_MAP: Input/output error\n", false},
        {"pool mmap", {{"CAMSIM_FAIL", "mmap:ENOMEM"}}, "mmap: Cannot allocate memory\n", false},
        {"isp open", {{"CAMSIM_FAIL", "open:/dev/isp_char:ENOENT"}}, "ak_isp_sdk_init failed\n", false},
        {"video open",
         {{"CAMSIM_FAIL", "open:/dev/video0:ENOENT"}},
         "/dev/video0: No such file or directory\n" + no_init,
         false},
        {"querycap", {{"CAMSIM_FAIL", "VIDIOC_QUERYCAP"}}, "VIDIOC_QUERYCAP: Input/output error\n" + no_init, false},
        {"cropcap", {{"CAMSIM_FAIL", "VIDIOC_CROPCAP:EINVAL"}}, "VIDIOC_CROPCAP: Invalid argument\n" + no_init, false},
        {"s_crop", {{"CAMSIM_FAIL", "VIDIOC_S_CROP"}}, "VIDIOC_S_CROP: Input/output error\n" + no_init, false},
        {"g_fmt", {{"CAMSIM_FAIL", "VIDIOC_G_FMT"}}, "VIDIOC_G_FMT: Input/output error\n" + no_init, false},
        {"s_fmt", {{"CAMSIM_FAIL", "VIDIOC_S_FMT:EINVAL"}}, "VIDIOC_S_FMT: Invalid argument\n" + no_init, false},
        {"s_parm", {{"CAMSIM_FAIL", "VIDIOC_S_PARM"}}, "S_PARM: Input/output error\n", false},
        {"neither read nor streaming",
         {{"CAMSIM_CAPS", "none"}},
         "/dev/video0: device offers neither read nor streaming I/O\n" + no_init,
         false},
        {"frame larger than its buffer",
         {{"CAMSIM_WIDTH", "64"}, {"CAMSIM_HEIGHT", "32"}, {"CAMSIM_STRIDE", "64"}},
         "/dev/video0: format 64x32 with 64 bytes per line does not hold a YUV 4:2:0 frame\n" + no_init,
         false},
        // Lines long enough for the planar frame, but the driver names
        // another layout: packed, semi-planar, the chroma planes swapped.
        {"packed YUV",
         {{"CAMSIM_PIXELFORMAT", "YUYV"}},
         "/dev/video0: pixel format YUYV is not planar YUV 4:2:0\n" + no_init,
         false},
        {"semi-planar YUV",
         {{"CAMSIM_PIXELFORMAT", "NV12"}},
         "/dev/video0: pixel format NV12 is not planar YUV 4:2:0\n" + no_init,
         false},
        {"Cr plane first",
         {{"CAMSIM_PIXELFORMAT", "YV12"}},
         "/dev/video0: pixel format YV12 is not planar YUV 4:2:0\n" + no_init,
         false},
        {"compressed",
         {{"CAMSIM_PIXELFORMAT", "MJPG"}},
         "/dev/video0: pixel format MJPG is not planar YUV 4:2:0\n" + no_init,
         false},
        {"reqbufs", {{"CAMSIM_FAIL", "VIDIOC_REQBUFS"}}, "VIDIOC_REQBUFS: Input/output error\n", true},
        {"qbuf at set-up", {{"CAMSIM_FAIL", "VIDIOC_QBUF@3"}}, "VIDIOC_QBUF: Input/output error\n", true},
        {"qbuf after a frame",
         {{"CAMSIM_FAIL", "VIDIOC_QBUF@5"}, {"CAMSIM_FPS", "0"}},
         "returned DQBUF 0\nVIDIOC_QBUF: Input/output error\n",
         true},
        {"streamon", {{"CAMSIM_FAIL", "VIDIOC_STREAMON"}}, "VIDIOC_STREAMON: Input/output error\n", true},
        {"dqbuf interrupted",
         {{"CAMSIM_FAIL", "VIDIOC_DQBUF:EINTR@2"}, {"CAMSIM_FPS", "0"}},
         "calling DQBUF\nVIDIOC_DQBUF: Interrupted system call\n",
         true},
    };
    for (const Failure &c : cases) {
        SCOPED_TRACE(c.name);
        Root root;
        Env env = {{"CAMSIM_WIDTH", "64"}, {"CAMSIM_HEIGHT", "32"}};
        for (const auto &[k, v] : c.env)
            env[k] = v;
        Program p(root, env);
        const std::string out = p.read_all();
        EXPECT_EQ(p.exit_code(), 255);
        const std::string err = p.err();
        ASSERT_GE(err.size(), c.err_tail.size()) << err;
        EXPECT_EQ(err.substr(err.size() - c.err_tail.size()), c.err_tail) << err;
        // A failed set-up prints its one message and nothing else of its own.
        if (!c.after_header) {
            EXPECT_EQ(capture_messages(err), c.err_tail);
        }
        if (c.err_tail.find(no_init) == std::string::npos) {
            EXPECT_EQ(count(err, no_init), 0u);
        }
        EXPECT_EQ(out.substr(0, response_header.size()), c.after_header ? response_header : "");
        EXPECT_FALSE(root.lock_left());
    }
}

TEST(Stream, TuningFileMissingOrWithoutPackZeroIsFatal)
{
    const std::optional<Bytes> files[] = {
        std::nullopt,
        tuning_without_pack,
    };
    for (const auto &file : files) {
        SCOPED_TRACE(file ? "no pack" : "missing");
        Root root;
        if (file)
            root.set_tuning(*file);
        else
            unlink(root.tuning_path().c_str());
        Program p(root, {});
        EXPECT_EQ(p.read_all(), "");
        EXPECT_EQ(p.exit_code(), 255);
        const std::string err = p.err();
        EXPECT_EQ(lines_of(err).back(), "isp_apply_conf_pack failed");
        EXPECT_EQ(count(err, "could not initialize"), 0u);
        // The capture device was opened but never configured.
        EXPECT_EQ(requests(read_log(root), "VIDIOC_QUERYCAP").size(), 0u);
        EXPECT_FALSE(root.lock_left());
    }
}

TEST(Stream, TuningIsAppliedEvenWithoutCaptureDevice)
{
    Root root;
    Program p(root, {{"CAMSIM_FAIL", "open:/dev/video0:ENOENT"}});
    EXPECT_EQ(p.exit_code(), 255);
    const auto log = read_log(root);
    size_t isp_requests = 0;
    for (const LogLine &l : log)
        if (l.device.find("isp") != std::string::npos && l.request != "open" && l.request != "close")
            isp_requests++;
    EXPECT_GT(isp_requests, 0u);
}

// Sub-blocks shorter than the records the driver copies in, at the very end
// of the file buffer: the simulated driver reads whole records, so any byte
// taken past a sub-block's own would be a sanitizer report in the sanitizer
// build, and in every build the log shows what the driver received.
TEST(Stream, ShortTuningBlocksReachTheDriverZeroPadded)
{
    Root root;
    Bytes file = block(0x00, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});      // the driver reads 182
    const Bytes lsc = block(0x01, Bytes{0x11, 0x22, 0x33, 0x44, 0x55});  // 188
    const Bytes script = block(0x1b, Bytes{0xaa, 0xbb, 0xcc});           // 1 word: 4 bytes
    file.insert(file.end(), lsc.begin(), lsc.end());
    file.insert(file.end(), script.begin(), script.end());
    root.set_tuning(file);
    // Stops right after the tuning, before any capture request.
    Program p(root, {{"CAMSIM_FAIL", "VIDIOC_QUERYCAP"}});
    EXPECT_EQ(p.exit_code(), 255);
    EXPECT_EQ(count(p.err(), "AddressSanitizer"), 0u) << p.err();

    const auto hex = [](const Bytes &own, size_t record) {
        std::string text;
        char b[3];
        for (size_t i = 0; i < record; i++) {
            snprintf(b, sizeof b, "%02x", i < own.size() ? own[i] : 0);
            text += b;
        }
        return text;
    };
    const auto log = read_log(root);
    const auto blc = requests(log, "ak_isp_set_blc_attr");
    const auto lsc_set = requests(log, "ak_isp_set_lsc_attr");
    const auto load = requests(log, "ak_isp_sensor_load_conf");
    ASSERT_EQ(blc.size(), 1u);
    ASSERT_EQ(lsc_set.size(), 1u);
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(blc[0].note, "data=" + hex({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 182));
    EXPECT_EQ(lsc_set[0].note, "data=" + hex({0x11, 0x22, 0x33, 0x44, 0x55}, 188));
    EXPECT_EQ(load[0].note, "words=1 data=" + hex({0xaa, 0xbb, 0xcc}, 4));
}

// --- The lock between instances ---------------------------------------------------

TEST(Stream, SecondInstanceWaitsThenGivesUpAndTheNextStartsAfterSigpipe)
{
    Root root;
    const Env env = {{"CAMSIM_WIDTH", "64"}, {"CAMSIM_HEIGHT", "32"}, {"CAMSIM_FPS", "25"}};
    Program first(root, env);
    ASSERT_HEADER(first);
    read_part(first);
    EXPECT_EQ(read_file(root.lock_path()), std::to_string(first.pid()));

    Program second(root, env);
    EXPECT_EQ(second.read_all(), "");
    EXPECT_EQ(second.exit_code(), 255);
    EXPECT_EQ(second.err(), "couldn't obtain lock '/tmp/framepusher.pid'\n");
    EXPECT_EQ(read_file(root.lock_path()), std::to_string(first.pid()));

    first.close_output();
    EXPECT_EQ(first.wait().signal, SIGPIPE);
    EXPECT_TRUE(root.lock_left()) << "a process ended by a signal leaves its lock";

    Program third(root, env);
    ASSERT_HEADER(third);
    read_part(third);
    EXPECT_EQ(read_file(root.lock_path()), std::to_string(third.pid()));
}

// --- The 32-bit interface ------------------------------------------------------

#if defined(__arm__)
TEST(Stream, RequestCodesAreThoseOfTheCamera)
{
    Root root;
    Program p(root, {{"CAMSIM_WIDTH", "64"}, {"CAMSIM_HEIGHT", "32"}, {"CAMSIM_FPS", "0"}});
    ASSERT_HEADER(p);
    read_part(p);
    read_part(p);
    p.close_output();
    p.wait();
    const std::map<std::string, std::string> codes = {
        {"ION_IOC_ALLOC", "0xc0144900"},  {"ION_IOC_MAP", "0xc0084902"},     {"VIDIOC_QUERYCAP", "0x80685600"},
        {"VIDIOC_CROPCAP", "0xc02c563a"}, {"VIDIOC_S_CROP", "0x4014563c"},   {"VIDIOC_G_FMT", "0xc0cc5604"},
        {"VIDIOC_S_FMT", "0xc0cc5605"},   {"VIDIOC_S_PARM", "0xc0cc5616"},   {"VIDIOC_G_PARM", "0xc0cc5615"},
        {"VIDIOC_REQBUFS", "0xc0145608"}, {"VIDIOC_QBUF", "0xc044560f"},     {"VIDIOC_STREAMON", "0x40045612"},
        {"VIDIOC_DQBUF", "0xc0445611"},   {"VIDIOC_QUERYBUF", "0xc0445609"},
    };
    const auto log = read_log(root);
    for (const auto &[name, code] : codes) {
        SCOPED_TRACE(name);
        const auto seen = requests(log, name);
        ASSERT_FALSE(seen.empty());
        for (const LogLine &l : seen)
            EXPECT_EQ(l.code, code);
    }
}

// The compressor's working memory stays in the heap between frames: on the
// camera's 32-bit C library a block above its mapping threshold would be
// mapped and unmapped every frame. The emulator traces the program's system
// calls (QEMU_STRACE) on standard error, among the program's own lines; from
// the third wait for a frame on, at the camera's largest size, there must be
// no mapping at all.
TEST(Stream, NoFrameMapsMemoryOnTheCamerasCLibrary)
{
    constexpr size_t steady_from = 3;  // the first frames set up the heap
    for (const char *query : {"", "full"}) {
        SCOPED_TRACE(std::string{"QUERY_STRING="} + query);
        Root root;
        Program p(root, {{"CAMSIM_WIDTH", "1920"},
                         {"CAMSIM_HEIGHT", "1080"},
                         {"CAMSIM_FPS", "0"},
                         {"QUERY_STRING", query},
                         {"QEMU_STRACE", "1"}});
        ASSERT_HEADER(p);
        for (int i = 0; i < 6; i++)
            read_part(p);
        p.kill(SIGKILL);
        const std::string err = p.wait().err;
        const std::string dequeue = "calling DQBUF\n";
        size_t from = 0;
        for (size_t i = 0; i < steady_from && from != std::string::npos; i++)
            from = err.find(dequeue, from == 0 ? 0 : from + dequeue.size());
        ASSERT_NE(from, std::string::npos) << "no trace of the waits for a frame";
        ASSERT_GT(count(err.substr(from), dequeue), 2u);
        for (const char *call : {" mmap2(", " munmap(", " mremap("})
            EXPECT_EQ(count(err.substr(from), call), 0u) << call;
    }
}
#endif

}  // namespace

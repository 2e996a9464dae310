// ctest label: sim
// The simulated camera platform, driven by our V4L2 client under the
// preload, as a capture application drives the real devices.
#include "sim/frame_band.h"
#include "sim/frames.h"
#include "sim/scene.h"
#include "src/ion_abi.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/jpeg.h"
#include "support/run.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <linux/videodev2.h>
#include <sstream>

namespace fs = std::filesystem;
using fp_test::RunResult;

namespace {

// Generous: every program runs under the emulator in the armhf build.
constexpr int run_limit_ms = 120'000;

// Splits on newlines with getline, so a final newline adds no empty entry while a blank line in
// the middle does: "a\n\nb\n" gives "a", "" and "b", and empty text gives no lines at all. The
// tests rely on this when they compare the number of output lines with the number of client steps.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The value of "key=" in a line of the client ("dq index=1 seq=5 ...").
std::string field(const std::string &line, const std::string &key)
{
    // The leading space and the "=" make the match exact: asking for "seq" does not hit "seqs=".
    // In "dq index=1 seq=5" the match is at 10, the value starts at 10 + 3 + 2 = 15. For the last
    // field the second find gives npos, and substr cuts the huge length down to the end of the
    // line. A missing key and an empty value both come back as "".
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// Binary mode keeps the frame bytes as they are. A file that cannot be opened gives an empty
// vector, not an error, so callers check the size before they index into the result.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// A missing field, which field() returns as "", becomes -1, a value no count, index or sequence
// number takes. Base 0 lets the same helper read decimal fields and hexadecimal ones such as
// "flags=0x2000". Text that is no number at all makes stoll throw, which ends the test as a
// failure.
long long num(const std::string &s)
{
    return s.empty() ? -1 : std::stoll(s, nullptr, 0);
}

// Gives a request code in the form used by the client's output and the call log: "0x" and at least
// eight digits, so a small code is padded with zeros. The buffer holds the longest case, 2 + 16
// digits and the terminating zero.
std::string hex_code(unsigned long code)
{
    char buf[24];
    snprintf(buf, sizeof buf, "0x%08lx", code);
    return buf;
}

// Every line of `expected` appears in `lines`, in this order.
testing::AssertionResult has_in_order(const std::vector<std::string> &lines, const std::vector<std::string> &expected)
{
    // One position walks through both lists and never goes back, so other lines may stand between
    // the wanted ones, but a wanted line listed twice must be there twice. Expecting {a, b} passes
    // on "a x b" and fails on "b a".
    size_t at = 0;
    for (const std::string &want : expected) {
        while (at < lines.size() && lines[at] != want)
            ++at;
        if (at == lines.size()) {
            std::string all;
            // Each line is cut to 160 characters for the message, since a log line of the ISP
            // driver can carry a record of many thousand hex digits.
            for (const std::string &l : lines)
                all += "\n  " + l.substr(0, 160);
            return testing::AssertionFailure() << "missing (in order) \"" << want << "\" in:" << all;
        }
        // Steps past the line just matched, so that the next expectation cannot be met by the same
        // line again.
        ++at;
    }
    return testing::AssertionSuccess();
}

// Gives each test a folder of its own in the build tree and runs the client with the simulated
// camera loaded. Tests pass a list of steps and settings, then judge the client's printed lines,
// the files it saved under dir, or the library's call log at log_path.
class Camsim : public testing::Test {
protected:
    void SetUp() override
    {
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string{info->test_suite_name()} + "." + info->name();
        // A "/" in a parameterised test's name would otherwise become a folder level in the path
        // below.
        for (char &c : name)
            if (c == '/')
                c = '_';
        dir = fp_test::build_file("camsim_test.d/" + name);
        // Cleared before the test, not after it: results of an earlier run cannot be mistaken for
        // this one's, and the files of a failed test stay there to be looked at.
        fs::remove_all(dir);
        fs::create_directories(dir);
        log_path = dir + "/camsim.log";
    }

    // The plain run: it checks only that the time limit was not reached and leaves the exit status
    // to the caller, which the test expecting a sanitizer abort needs. The settings come by value
    // because the log's path is added to them, so a test that wants its own CAMSIM_LOG cannot go
    // through here.
    RunResult client(const std::vector<std::string> &steps, std::vector<std::string> env = {}) const
    {
        env.push_back("CAMSIM_LOG=" + log_path);
        fp_test::RunOptions o;
        o.env = env;
        o.camsim = true;
        o.timeout_ms = run_limit_ms;
        RunResult r = fp_test::run(fp_test::build_file("camsim_client"), steps, o);
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // Runs the client, expecting it to finish normally; its output lines.
    std::vector<std::string> lines_of(const std::vector<std::string> &steps,
                                      const std::vector<std::string> &env = {}) const
    {
        const RunResult r = client(steps, env);
        // A call refused by a device is a printed line such as "read error read EINVAL", and the
        // client still exits with 0, so tests of refused calls use this helper too. The check is
        // an EXPECT because an ASSERT cannot be used in a function that returns a value; callers
        // therefore assert the number of lines before indexing.
        EXPECT_TRUE(r.exited(0)) << "status " << r.status << " signal " << r.signal << "\n" << r.err;
        return split_lines(r.out);
    }

    std::vector<std::string> log_lines() const
    {
        // A log that was not created reads as no lines: the failed copy leaves the string stream
        // empty.
        std::ifstream in{log_path};
        std::stringstream s;
        s << in.rdbuf();
        return split_lines(s.str());
    }

    std::string dir;
    std::string log_path;
};

// ---- configuration ----------------------------------------------------

TEST_F(Camsim, BadSettingEndsTheProgramAtLoadNamingTheVariable)
{
    // A variable and a value that must be refused when the library loads. The program is run
    // directly, not through client(): the expected exit status is 2, and one case sets CAMSIM_LOG
    // itself.
    struct Case {
        const char *var;
        std::string value;
    };
    // Covers text that is no number, a number with trailing letters, values out of range, missing
    // files and folders, unknown names, and list syntax such as an empty item between two commas.
    // In the fault list "@0" is refused because calls are counted from 1, and ":short" because it
    // is given for a request other than read.
    const Case cases[] = {
        {"CAMSIM_FPS", "fast"},
        {"CAMSIM_FPS", "1001"},
        {"CAMSIM_FRAME_MS", "600001"},
        {"CAMSIM_FIRST_FRAME_MS", "4.5s"},
        {"CAMSIM_WIDTH", "0"},
        {"CAMSIM_HEIGHT", "12x"},
        {"CAMSIM_STRIDE", "-1"},
        {"CAMSIM_CAPS", "mmap"},
        {"CAMSIM_ROOT", "relative/dir"},
        {"CAMSIM_ROOT", dir + "/missing"},
        {"CAMSIM_SOURCE", dir + "/missing.yuv"},
        {"CAMSIM_LOG", dir + "/missing/log"},
        {"CAMSIM_FAIL", "VIDIOC_NOTHING"},
        {"CAMSIM_FAIL", "read:EBOGUS"},
        {"CAMSIM_FAIL", "VIDIOC_DQBUF@0"},
        {"CAMSIM_FAIL", "VIDIOC_DQBUF,,read"},
        {"CAMSIM_FAIL", "VIDIOC_QBUF:short"},
        {"CAMSIM_PIXELFORMAT", "YU1"},
        {"CAMSIM_DEVICES", "video,camera"},
        {"CAMSIM_DEVICES", "ion,,isp"},
        {"CAMSIM_REAL_STRIDE", "padded"},
        {"CAMSIM_REAL_STRIDE", "camera"},  // the simulated capture device reports CAMSIM_STRIDE
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string{c.var} + "=" + c.value);
        fp_test::RunOptions o;
        o.env = {std::string{c.var} + "=" + c.value};
        o.camsim = true;
        o.timeout_ms = run_limit_ms;
        const RunResult r = fp_test::run(fp_test::build_file("camsim_client"), {"video"}, o);
        EXPECT_TRUE(r.exited(2)) << r.status << " " << r.signal;
        EXPECT_EQ(r.out, "");  // the program itself never ran
        // Exactly one line on standard error, with the variable's name in it, so whoever set it
        // wrongly can tell which one it was.
        const auto err = split_lines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_NE(err[0].find(c.var), std::string::npos) << err[0];
    }
}

TEST_F(Camsim, GoodSettingsLoad)
{
    // The root must exist before the program starts: a CAMSIM_ROOT naming a missing folder is
    // refused at load.
    fs::create_directories(dir + "/root");
    // Uses the different forms of a setting together, above all in CAMSIM_FAIL: a request with an
    // error and a call number, a short read, the whole "isp" group, an open of one path, and a
    // late fault. The client opens the capture device and nothing more, so none of the listed
    // faults comes into play; a printed line is the proof that loading went well.
    const auto out =
        lines_of({"video"}, {"CAMSIM_FPS=0", "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480", "CAMSIM_STRIDE=960",
                             "CAMSIM_CAPS=both", "CAMSIM_ROOT=" + dir + "/root",
                             "CAMSIM_FAIL=VIDIOC_DQBUF:EINTR@3,read:short,isp,open:/dev/ion,VIDIOC_QBUF:late@99",
                             "CAMSIM_SOURCE=pattern"});
    ASSERT_EQ(out.size(), 1u);
    // rfind with position 0 looks at the start of the string alone, so this means "starts with".
    // The descriptor's number after it is left open.
    EXPECT_EQ(out[0].rfind("video fd=", 0), 0u) << out[0];
}

// ---- capture device set-up --------------------------------------------

TEST_F(Camsim, SetUpReportsTheConfiguredFormatAndCapabilities)
{
    struct Case {
        const char *name;
        std::vector<std::string> env;
        uint32_t caps;  // besides video capture
        const char *size;
        unsigned width, height, bpl;
    };
    // The default bytesperline is 1920 for a width of 1280: it counts a whole planar row, 1280 x 3
    // / 2, so that bytesperline x height, 1920 x 720 = 1382400, is the size of the whole YUV 4:2:0
    // frame. The last case shows that a stride given by CAMSIM_STRIDE is reported unchanged, odd
    // or not.
    const Case cases[] = {
        {"defaults", {}, V4L2_CAP_STREAMING, "1280x720", 1280, 720, 1920},
        {"read", {"CAMSIM_CAPS=read"}, V4L2_CAP_READWRITE, "1280x720", 1280, 720, 1920},
        {"both", {"CAMSIM_CAPS=both"}, V4L2_CAP_READWRITE | V4L2_CAP_STREAMING, "1280x720", 1280, 720, 1920},
        {"none", {"CAMSIM_CAPS=none"}, 0, "1280x720", 1280, 720, 1920},
        {"odd size, own stride",
         {"CAMSIM_WIDTH=641", "CAMSIM_HEIGHT=481", "CAMSIM_STRIDE=641"},
         V4L2_CAP_STREAMING,
         "641x481",
         641,
         481,
         641},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = lines_of({"video", "setup"}, c.env);
        // The client prints one line for each step, so out[0] belongs to the open and out[1] to
        // the set-up. The same numbering is used wherever a test indexes its output.
        ASSERT_EQ(out.size(), 2u);
        const std::string &s = out[1];
        const uint32_t caps = static_cast<uint32_t>(num(field(s, "caps")));
        // Both I/O bits are masked and compared at once, so a capability offered beside the
        // expected one fails as well as a missing one.
        EXPECT_EQ(caps & (V4L2_CAP_READWRITE | V4L2_CAP_STREAMING), c.caps) << s;
        EXPECT_TRUE(caps & V4L2_CAP_VIDEO_CAPTURE) << s;
        EXPECT_EQ(field(s, "defrect"), c.size);
        EXPECT_EQ(num(field(s, "width")), c.width);
        EXPECT_EQ(num(field(s, "height")), c.height);
        EXPECT_EQ(num(field(s, "bpl")), c.bpl);
        EXPECT_EQ(num(field(s, "field")), V4L2_FIELD_INTERLACED);  // S_FMT kept it
        EXPECT_EQ(field(s, "fourcc"), "YU12");                     // V4L2_PIX_FMT_YUV420
    }
}

TEST_F(Camsim, DescriptorsAreRealAndHonourCloseOnExec)
{
    // The device is opened twice here, and the second descriptor stays open to the end:
    // "close=video" closes one of them, and the steps print a line each, hence six lines.
    const auto out = lines_of({"video", "video=cloexec", "ispdev", "ion=65536", "close=video", "close=isp"});
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(field(out[0], "cloexec"), "0");
    EXPECT_EQ(field(out[1], "cloexec"), "1");
    EXPECT_EQ(field(out[2], "cloexec"), "1");  // opened O_RDWR | O_CLOEXEC
    EXPECT_EQ(field(out[3], "cloexec"), "1");  // the pool descriptor, like a dma-buf
    EXPECT_EQ(out[4], "close ok");
    EXPECT_EQ(out[5], "close ok");
}

TEST_F(Camsim, UnknownRequestsGetEnottyAndNullArgumentsEfault)
{
    const std::string querycap = hex_code(VIDIOC_QUERYCAP);
    // A request code holds the direction in bits 30 and 31, the argument's size in 16 to 29, the
    // type in 8 to 15 and the number in 0 to 7. So 0x40044902 is a write of size 4, type 0x49,
    // number 2, and the ISP cases below change one part at a time. In 0xc0145608ff the upper four
    // bytes are those of VIDIOC_REQBUFS, but the low 32 bits, 0x145608ff, are what counts.
    const auto out =
        lines_of({"video", "ispdev", "ion=65536", "ioctl=video:0x40044902", "ioctl=video:0xc0145608ff",
                  "ioctl=isp:0x40044900", "ioctl=isp:0x4004497d", "ioctl=isp:0x80044902", "ioctl=isp:0x40084902",
                  "ioctl=video:" + querycap + ":null", "ioctl=isp:0x40044902:null"});
    EXPECT_TRUE(has_in_order(out, {
                                      "ioctl error 0x40044902 ENOTTY",    // an ISP code on the capture device
                                      "ioctl error 0xc0145608ff ENOTTY",  // low 32 bits match nothing
                                      "ioctl error 0x40044900 ENOTTY",    // unused number
                                      "ioctl error 0x4004497d ENOTTY",    // above the last number
                                      "ioctl error 0x80044902 ENOTTY",    // a write number read
                                      "ioctl error 0x40084902 ENOTTY",    // wrong size field
                                      "ioctl error " + querycap + " EFAULT",
                                      "ioctl error 0x40044902 EFAULT",
                                  }));
}

// ---- read mode --------------------------------------------------------

TEST_F(Camsim, ReadModeDeliversOneNewFramePerRead)
{
    // Without a clock a frame is made on demand, so the numbers must run 0, 1, 2. At 50 frames per
    // second a slow reader may miss some, so the numbers need only rise.
    for (const char *fps : {"0", "50"}) {
        SCOPED_TRACE(std::string{"fps "} + fps);
        const auto out =
            lines_of({"video", "setup", "read", "read", "read", "read=1000", "reqbufs"},
                     {"CAMSIM_CAPS=read", std::string{"CAMSIM_FPS="} + fps, "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"});
        ASSERT_EQ(out.size(), 7u);
        // Starts at -1 so that the first frame may be number 0, while a line without a band, which
        // also reads as -1, fails the comparison.
        long long last = -1;
        for (int i = 2; i < 5; ++i) {
            EXPECT_EQ(num(field(out[i], "n")), 640 * 480 * 3 / 2) << out[i];
            // The band is the frame number that the library paints into the picture itself, so it
            // shows which frame the bytes really hold, not what the device says about them.
            const long long band = num(field(out[i], "band"));
            EXPECT_GT(band, last) << out[i];
            if (std::string{fps} == "0") {
                EXPECT_EQ(band, last + 1) << "no clock: consecutive frames";
            }
            last = band;
        }
        EXPECT_EQ(num(field(out[5], "n")), 1000) << "fills up to the count asked";
        EXPECT_EQ(out[6], "reqbufs error VIDIOC_REQBUFS EINVAL") << "no streaming I/O offered";
    }
}

TEST_F(Camsim, ReadNeedsTheReadCapability)
{
    // The set-up succeeds without the read capability; the refusal comes from the read call
    // itself.
    const auto out = lines_of({"video", "setup", "read"}, {"CAMSIM_CAPS=stream"});
    EXPECT_TRUE(has_in_order(out, {"read error read EINVAL"}));
}

// ---- streaming mode ---------------------------------------------------

TEST_F(Camsim, StreamingWithoutClockMakesAFreshFrameAtEachDequeue)
{
    const auto out =
        lines_of({"ion", "video", "setup", "stream", "dq", "scan", "q", "dq", "q", "dq", "scan"}, {"CAMSIM_FPS=0"});
    ASSERT_EQ(out.size(), 11u);
    const long long stride = num(field(out[3], "stride"));
    // The client lays its buffers out in the pool at whole pages. A frame of 1920 x 720 = 1382400
    // bytes is 337.5 pages, so the distance is 338 x 4096 = 1384448 bytes.
    EXPECT_EQ(stride, (1920 * 720 + 4095) / 4096 * 4096);
    // The three dequeue lines among the eleven steps. Buffer 0 is given back before the second
    // dequeue, yet it joins the queue behind 1, 2 and 3, so the buffers come out in the order 0,
    // 1, 2.
    const std::string *dqs[] = {&out[4], &out[7], &out[9]};
    const int want_index[] = {0, 1, 2};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(*dqs[i]);
        EXPECT_EQ(num(field(*dqs[i], "index")), want_index[i]);
        EXPECT_EQ(num(field(*dqs[i], "seq")), i);
        // Checks the picture against the answer: the number read from the pixels must be the one
        // in the buffer's sequence field, or the dequeue handed out another buffer's memory.
        EXPECT_EQ(num(field(*dqs[i], "band")), i) << "the counter band carries the sequence number";
        EXPECT_EQ(num(field(*dqs[i], "offset")), want_index[i] * stride);
        EXPECT_EQ(num(field(*dqs[i], "bytesused")), 1280 * 720 * 3 / 2);
    }
    EXPECT_EQ(out[5], "scan done=-") << "no clock: no other buffer is ever done";
    EXPECT_EQ(out[10], "scan done=-");
}

TEST_F(Camsim, SlowReaderFindsSeveralDoneBuffersOldestFirst)
{
    // 100 frames per second; 300 ms asleep is at least 30 frame times.
    const auto out = lines_of({"ion", "video", "setup", "stream", "sleep=300", "scan", "dq", "dq", "dq", "dq",
                               "sleep=100", "qbuf=0:0:2000000", "dq"},
                              {"CAMSIM_FPS=100", "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"});
    ASSERT_EQ(out.size(), 13u);
    EXPECT_EQ(out[5], "scan done=0,1,2,3");
    // The first number is taken as it comes; the checks below are about the steps from one buffer
    // to the next.
    long long first = num(field(out[6], "seq"));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(out[6 + i]);
        EXPECT_EQ(num(field(out[6 + i], "index")), i) << "oldest first";
        EXPECT_EQ(num(field(out[6 + i], "seq")), first + i) << "queued buffers take consecutive frames";
        EXPECT_EQ(num(field(out[6 + i], "band")), first + i);
    }
    // With no buffer queued the frames were dropped, their numbers used up.
    EXPECT_EQ(out[11], "qbuf ok");
    // The four buffers took first to first + 3. The reader then slept 100 ms, about ten frame
    // times, with nothing queued, so at least first + 4 and first + 5 must have been skipped; a
    // stream that stopped counting while no buffer was free would give first + 4.
    EXPECT_GT(num(field(out[12], "seq")), first + 4 + 1) << out[12];
}

// A reader in another process works out from a frame's number when its
// exposure ended: the clock file must give the start of the very clock that
// time-stamps the buffers, and be rewritten when the stream starts again.
TEST_F(Camsim, ClockFileGivesTheFrameClockStartOfEachStream)
{
    const std::string clock = dir + "/clock";
    const std::vector<std::string> one = {"dq", "stamp", "q", "sleep=30", "dq", "stamp", "q"};
    std::vector<std::string> steps = {"ion", "video", "setup", "stream"};
    steps.insert(steps.end(), one.begin(), one.end());
    const auto out =
        lines_of(steps, {"CAMSIM_FPS=100", "CAMSIM_CLOCK_FILE=" + clock, "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"});
    ASSERT_EQ(out.size(), steps.size());
    std::ifstream in{clock};
    // The file holds two numbers separated by white space: the clock's start in nanoseconds and
    // the frames per second.
    long long start = -1, fps = -1;
    in >> start >> fps;
    ASSERT_TRUE(in) << "no clock file";
    EXPECT_EQ(fps, 100);
    for (const size_t dq : {4u, 8u}) {
        SCOPED_TRACE(out[dq]);
        // At 100 frames per second a frame lasts 10,000,000 ns, and frame seq ends after seq + 1
        // of them. With a start of 1,234,567,890 ns, frame 0 ends at 1,244,567,890 ns, and
        // dividing by 1000 and multiplying again gives the 1,244,567,000 ns that a time stamp in
        // microseconds can hold.
        const long long seq = num(field(out[dq], "seq"));
        ASSERT_GE(seq, 0);
        // The time stamp has microseconds.
        EXPECT_EQ(num(field(out[dq + 1], "ns")), (start + (seq + 1) * 10'000'000) / 1000 * 1000);
    }
    // A later stream starts its own clock.
    ASSERT_EQ(lines_of(steps, {"CAMSIM_FPS=100", "CAMSIM_CLOCK_FILE=" + clock}).size(), steps.size());
    std::ifstream again{clock};
    long long later = -1;
    again >> later;
    // The start is larger the second time, so the file was written anew by the second stream and
    // is not the one left over from the first.
    EXPECT_GT(later, start);
}

TEST_F(Camsim, NewestFrameScanEndsOnTheLastFinishedFrame)
{
    const auto out = lines_of({"ion", "video", "setup", "stream", "sleep=300", "newest"},
                              {"CAMSIM_FPS=100", "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"});
    ASSERT_EQ(out.size(), 6u);
    const std::string seqs = field(out[5], "seqs");
    // All four buffers were done; a slow scan may meet a re-queued buffer
    // finishing too, so four dequeues at least, each a newer frame.
    std::vector<long long> order;
    // Splits "3,4,5" at its commas: pos goes 0, 2, 4, and at the last item find gives npos, which
    // min turns into the string's size, so pos becomes 6 and the loop ends. An empty field gives
    // the single entry -1, which the size check below rejects.
    for (size_t pos = 0; pos <= seqs.size();) {
        const size_t comma = std::min(seqs.find(',', pos), seqs.size());
        order.push_back(num(seqs.substr(pos, comma - pos)));
        pos = comma + 1;
    }
    ASSERT_GE(order.size(), 4u) << out[5];
    for (size_t i = 1; i < order.size(); ++i)
        EXPECT_GT(order[i], order[i - 1]) << out[5];
    // The picture the client kept is judged by its pixels: a scan that reported the newest number
    // but held on to an older buffer would show an older band.
    EXPECT_EQ(num(field(out[5], "band")), order.back()) << "the frame kept is the newest";
}

TEST_F(Camsim, QueueRejectsBuffersOutsideThePoolOrBelowTheFrameSize)
{
    // Frame and pool sizes for the limits below: 460800 and 2097152 bytes, so the last offset at
    // which a whole frame still fits is 1636352. One byte further must be refused.
    constexpr long long frame = 640 * 480 * 3 / 2;
    constexpr long long pool = 1 << 21;
    struct Case {
        const char *name;
        std::string step;
        std::string want;
    };
    // A step reads index:offset:length. The cases run in one client and build on each other: the
    // first two leave buffers 0 and 1 queued, so the third fails for its index alone, its memory
    // being good. The later ones use index 2, which stays free because each of them is refused.
    // Four buffers were requested, so 4 is the first index out of range.
    const Case cases[] = {
        {"inside", "qbuf=0:0:" + std::to_string(frame), "qbuf ok"},
        {"ends at the end", "qbuf=1:" + std::to_string(pool - frame) + ":" + std::to_string(frame), "qbuf ok"},
        {"queued twice", "qbuf=0:8192:" + std::to_string(frame), "qbuf error VIDIOC_QBUF EINVAL"},
        {"one byte past the end", "qbuf=2:" + std::to_string(pool - frame + 1) + ":" + std::to_string(frame),
         "qbuf error VIDIOC_QBUF EINVAL"},
        {"before the pool", "qbuf=2:-4096:" + std::to_string(frame), "qbuf error VIDIOC_QBUF EINVAL"},
        {"heap memory", "qbuf=2:heap:" + std::to_string(frame), "qbuf error VIDIOC_QBUF EINVAL"},
        {"below the frame size", "qbuf=2:0:" + std::to_string(frame - 1), "qbuf error VIDIOC_QBUF EINVAL"},
        {"index beyond the count", "qbuf=4:0:" + std::to_string(frame), "qbuf error VIDIOC_QBUF EINVAL"},
    };
    // Buffers are requested but streaming is not started: nothing is filled or dequeued, and the
    // answers depend on the queue calls alone. These four steps come first, hence the 4 + i below.
    std::vector<std::string> steps = {"ion=" + std::to_string(pool), "video", "setup", "reqbufs"};
    for (const Case &c : cases)
        steps.push_back(c.step);
    const auto out = lines_of(steps, {"CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"});
    ASSERT_EQ(out.size(), steps.size());
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(out[4 + i], cases[i].want) << cases[i].name;
}

// ---- the kernel's buffer framework ----------------------------------------
//
// Where the camera's driver would answer as the kernel's buffer framework
// does for every capture driver built on it, so does the simulated camera:
// these answers were once our own guesses and differed from a real driver.

TEST_F(Camsim, DequeueWithNothingQueuedWaitsWhileStreaming)
{
    // Four dequeues take every buffer; the next finds none queued. It waits,
    // as for any frame, until a signal (the alarm) ends the wait, or fails
    // at once on a non-blocking descriptor; the stream goes on afterwards.
    // A dequeue that failed at once instead would not say EINTR.
    constexpr int frame = 640 * 480 * 3 / 2;
    const std::vector<std::string> size = {"CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"};
    // Builds the steps that start a stream, take all four buffers without giving one back, and
    // then go on with the steps given.
    auto drained = [](const char *open_step, std::vector<std::string> then) {
        std::vector<std::string> steps = {"ion", open_step, "setup", "stream", "dq", "dq", "dq", "dq"};
        steps.insert(steps.end(), then.begin(), then.end());
        return steps;
    };
    // The alarm is set before the dequeue that has to wait, or nothing would end the wait.
    // Queueing buffer 0 afterwards and dequeueing it shows that the interrupted call left the
    // stream usable.
    const std::vector<std::string> interrupted = {"alarm=300", "dq", "qbuf=0:0:" + std::to_string(frame), "dq"};
    struct Case {
        const char *name;
        std::vector<std::string> steps;
        const char *fps;
        std::vector<std::string> want;  // the last lines
    };
    // Without a clock the frame after the interrupted wait is number 4: the four dequeues used 0
    // to 3, and the wait used up none. The flags value 0x2000 is the monotonic time stamp flag
    // alone, so the buffer is marked neither done nor queued.
    const Case cases[] = {
        {"no clock",
         drained("video", interrupted),
         "CAMSIM_FPS=0",
         {"dq error VIDIOC_DQBUF EINTR", "qbuf ok", "dq index=0 seq=4 band=4 offset=0 bytesused=460800 flags=0x2000"}},
        {"clock",
         drained("video", interrupted),
         "CAMSIM_FPS=100",
         {"dq error VIDIOC_DQBUF EINTR", "qbuf ok", "dq index=0"}},
        {"non-blocking", drained("video=nonblock", {"dq"}), "CAMSIM_FPS=0", {"dq error VIDIOC_DQBUF EAGAIN"}},
        {"not streaming",
         drained("video", {"streamoff", "dq"}),
         "CAMSIM_FPS=0",
         {"streamoff ok", "dq error VIDIOC_DQBUF EINVAL"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto env = size;
        env.push_back(c.fps);
        auto out = lines_of(c.steps, env);
        ASSERT_EQ(out.size(), c.steps.size());
        // Under a clock the frame number of the last dequeue is not fixed.
        if (c.want.back() == "dq index=0")
            out.back() = out.back().substr(0, c.want.back().size());
        // Compares just the last lines, as many as the case lists; the steps before them are the
        // common start. The cast makes the count signed, so that it can be subtracted from the
        // iterator.
        EXPECT_EQ(std::vector(out.end() - static_cast<long>(c.want.size()), out.end()), c.want);
    }
}

TEST_F(Camsim, OnlyBuffersWaitingToBeDequeuedAreDone)
{
    // The program's newest-frame scan relies on this: a buffer it holds
    // never says done, neither in the dequeue's answer nor afterwards.
    const auto out = lines_of({"ion", "video", "setup", "stream", "sleep=300", "scan", "dq", "scan", "querybuf=0"},
                              {"CAMSIM_FPS=100", "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"});
    ASSERT_EQ(out.size(), 9u);
    // Thirty frame times have passed, so the four queued buffers are filled, and further frames
    // find no free buffer. The state is therefore settled and the later scans do not depend on
    // timing.
    EXPECT_EQ(out[5], "scan done=0,1,2,3");
    EXPECT_EQ(num(field(out[6], "index")), 0) << out[6];
    // A line without flags reads as -1, which has both bits set, so a missing field fails this
    // check instead of passing it.
    EXPECT_EQ(num(field(out[6], "flags")) & (V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_QUEUED), 0) << out[6];
    // Buffer 0 is held by the client and was not queued again, so no frame can fill it; the other
    // three keep waiting.
    EXPECT_EQ(out[7], "scan done=1,2,3");
    EXPECT_EQ(num(field(out[8], "flags")) & (V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_QUEUED), 0) << out[8];
}

TEST_F(Camsim, QueryBufferGivesTheImageSizeUntilTheBufferIsQueued)
{
    // A larger bytesperline is a larger image: QBUF wants a buffer of the
    // image size, which is more than the planar frame.
    constexpr long long frame = 640 * 480 * 3 / 2;
    struct Case {
        const char *name;
        std::vector<std::string> env;
        long long image;
    };
    // With the default stride the image is 640 x 480 x 3 / 2 = 460800 bytes, the planar frame
    // itself. With 1000 bytes per line it is 480000 bytes, so a buffer that holds a planar frame
    // is too small.
    const Case cases[] = {
        {"the camera's stride", {}, frame},
        {"a larger stride", {"CAMSIM_STRIDE=1000"}, 1000 * 480},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        env.insert(env.end(), {"CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"});
        // A length that is clearly not the image size, 464896 or 484096 here, so that the answer
        // after queueing can be told apart from the one before.
        const long long mine = c.image + 4096;
        const auto out =
            lines_of({"ion", "video", "setup", "reqbufs", "querybuf=1", "qbuf=1:0:" + std::to_string(frame),
                      "qbuf=2:0:" + std::to_string(c.image - 1), "qbuf=3:0:" + std::to_string(mine), "querybuf=3"},
                     env);
        ASSERT_EQ(out.size(), 9u);
        EXPECT_EQ(num(field(out[4], "length")), c.image) << out[4];
        EXPECT_EQ(num(field(out[4], "flags")) & V4L2_BUF_FLAG_QUEUED, 0) << out[4];
        // The same call is good in one case and refused in the other, which shows that the limit
        // follows bytesperline and not the number of pixels. Buffers 1, 2 and 3 are used once
        // each, so no refusal can come from a buffer that is already queued.
        EXPECT_EQ(out[5], c.image == frame ? "qbuf ok" : "qbuf error VIDIOC_QBUF EINVAL") << "a whole planar frame";
        EXPECT_EQ(out[6], "qbuf error VIDIOC_QBUF EINVAL") << "one byte below the image size";
        EXPECT_EQ(out[7], "qbuf ok");
        EXPECT_EQ(num(field(out[8], "length")), mine) << "queued, the buffer has its own length: " << out[8];
        EXPECT_NE(num(field(out[8], "flags")) & V4L2_BUF_FLAG_QUEUED, 0) << out[8];
    }
}

TEST_F(Camsim, SequenceNumbersStartAtZeroWithEachStream)
{
    // The sensor ran 200 ms before each start: frames nobody streamed are
    // not counted.
    const std::vector<std::string> env = {"CAMSIM_FPS=100", "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480",
                                          "CAMSIM_CAPS=both"};
    const auto out = lines_of({"ion", "video", "setup", "sleep=200", "stream", "dq", "q", "dq", "q", "streamoff",
                               "sleep=200", "stream", "dq"},
                              env);
    ASSERT_EQ(out.size(), 13u);
    for (const size_t i : {5u, 7u, 12u})
        EXPECT_EQ(field(out[i], "band"), field(out[i], "seq")) << out[i];
    EXPECT_EQ(num(field(out[5], "seq")), 0) << out[5];
    // The second dequeue can rely on 1 even on a slow machine: the buffers queued at the start
    // took consecutive frames, and a late reader finds them waiting.
    EXPECT_EQ(num(field(out[7], "seq")), 1) << out[7];
    EXPECT_EQ(num(field(out[12], "seq")), 0) << out[12];

    // The same settings serve for read because CAMSIM_CAPS=both offers the two ways; no stream is
    // started by hand here.
    const auto read = lines_of({"video", "setup", "sleep=200", "read"}, env);
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(field(read[3], "band"), "0") << "the first read starts the stream";
}

TEST_F(Camsim, ReadKeepsTheRestOfAFrameForTheNextRead)
{
    constexpr int frame = 640 * 480 * 3 / 2;
    const std::vector<std::string> env = {"CAMSIM_CAPS=read", "CAMSIM_FPS=0", "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"};
    const std::string whole = dir + "/whole", parts = dir + "/parts";
    // Frame 0 read in one call into a file, as the model for the split reads below. It is a run of
    // its own, and without a clock that run starts at frame 0 as well.
    ASSERT_EQ(lines_of({"video", "setup", "read=" + std::to_string(frame) + ":" + whole}, env).size(), 3u);
    // A frame has 460800 bytes. The first read takes 300000; the second asks for a whole frame but
    // gets the 160800 that are left, and the third begins with frame 1. The two partial reads name
    // the same file, one after the other, so that it ends up with the frame's bytes in order.
    const auto out = lines_of({"video", "setup", "read=300000:" + parts, "read=" + std::to_string(frame) + ":" + parts,
                               "read=" + std::to_string(frame)},
                              env);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(num(field(out[2], "n")), 300000);
    EXPECT_EQ(num(field(out[3], "n")), frame - 300000) << "the rest of the frame, no more";
    EXPECT_EQ(num(field(out[4], "n")), frame);
    EXPECT_EQ(field(out[4], "band"), "1") << "then the next frame";
    const auto a = read_file(whole);
    ASSERT_EQ(a.size(), size_t{frame});
    EXPECT_TRUE(a == read_file(parts)) << "the two reads make frame 0 whole";
}

TEST_F(Camsim, ReadStreamsThroughTwoBuffersSoALateReadFindsOlderFrames)
{
    // While the reader sleeps, frames fill the free buffer and the rest are
    // dropped: the next two reads return at once with the frames that
    // waited, the one after with a frame of now.
    const auto out = lines_of({"video", "setup", "read", "sleep=200", "read", "read", "read"},
                              {"CAMSIM_CAPS=read", "CAMSIM_FPS=100", "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"});
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(field(out[2], "band"), "0");
    EXPECT_EQ(field(out[4], "band"), "1");
    EXPECT_EQ(field(out[5], "band"), "2");
    // Frame 0 ended 10 ms into the stream and the sleep lasted at least 200 ms, so the third read
    // comes at 210 ms or later. Frame 20 is the one that ends at 210 ms, hence the lower limit.
    EXPECT_GE(num(field(out[6], "band")), 20) << "200 ms at 100 frames per second went by";
}

TEST_F(Camsim, TheQueueBelongsToOneDescriptorAtATime)
{
    // Read I/O holds the queue as requested buffers do; a second descriptor
    // (a second application) gets EBUSY until the holder lets go.
    const auto out =
        lines_of({"ion", "video", "setup", "read", "video", "read", "reqbufs", "use=0", "reqbufs", "close=video",
                  "use=1", "reqbufs", "video", "read", "use=1", "reqbufs=0", "use=2", "read"},
                 {"CAMSIM_CAPS=both", "CAMSIM_FPS=0", "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"});
    // "video" opens another descriptor and makes it the current one; "use" picks one by its
    // number. Descriptor 0 reads and so holds the queue: descriptor 1 is refused for read and for
    // buffers, and descriptor 0 itself cannot request buffers. Closing it frees the queue for
    // descriptor 1, which then shuts out descriptor 2 until it requests 0 buffers.
    ASSERT_EQ(out.size(), 18u);
    EXPECT_EQ(out[3], "read n=460800 band=0");
    EXPECT_EQ(out[5], "read error read EBUSY") << "another descriptor reads";
    EXPECT_EQ(out[6], "reqbufs error VIDIOC_REQBUFS EBUSY") << "another descriptor reads";
    EXPECT_EQ(out[8], "reqbufs error VIDIOC_REQBUFS EBUSY") << "this descriptor reads";
    EXPECT_EQ(out[11], "reqbufs count=4") << "the reader closed";
    EXPECT_EQ(out[13], "read error read EBUSY") << "another descriptor holds buffers";
    EXPECT_EQ(out[15], "reqbufs count=0");
    EXPECT_EQ(out[17], "read n=460800 band=0") << "buffers given back; a new stream";
}

TEST_F(Camsim, FrameLengthFromAStrideBelowThePlanarFrameIsRefused)
{
    // bytesperline = width: bytesperline x height holds the luma plane only.
    const auto out =
        lines_of({"ion", "video", "setup", "stream"}, {"CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480", "CAMSIM_STRIDE=640"});
    // The buffer length comes out as 640 x 480 = 307200 bytes while a frame needs 460800, so the
    // very first buffer is refused and the stream does not start.
    EXPECT_TRUE(has_in_order(out, {"stream error VIDIOC_QBUF EINVAL"}));
}

// ---- faults on command ------------------------------------------------

TEST_F(Camsim, InjectedFaultsFailTheNamedRequest)
{
    struct Case {
        // The call, then optionally ":" with the error (EIO if none is given) or "short" for a
        // read, then optionally "@" and the number of the call to fail, counted from 1.
        // "VIDIOC_DQBUF:EINTR@2" lets the first dequeue pass, fails the second and lets the third
        // pass.
        const char *fail;
        std::vector<std::string> steps;
        std::vector<std::string> want;  // in this order among the output lines
    };
    const std::vector<std::string> setup = {"video", "setup"};
    // The numbers show what a fault uses up. A failed dequeue or read takes no frame: the next one
    // returns number 1. A short read returns half, 691200 of 1382400 bytes, and the following read
    // starts with frame 2, so the other half is not handed out later. "isp" counts the calls to
    // the ISP driver together, while a command's own name hits that command alone.
    const Case cases[] = {
        {"open:/dev/video0:ENOENT", {"video"}, {"video error open ENOENT"}},
        {"open:/dev/isp_char:EACCES", {"ispdev"}, {"isp error open EACCES"}},
        // The allocation then meets an invalid descriptor.
        {"open:/dev/ion", {"ion"}, {"ion error ION_IOC_ALLOC EBADF"}},
        {"ION_IOC_ALLOC", {"ion"}, {"ion error ION_IOC_ALLOC EIO"}},
        {"ION_IOC_MAP:ENOMEM", {"ion"}, {"ion error ION_IOC_MAP ENOMEM"}},
        {"mmap:ENOMEM", {"ion"}, {"ion error mmap ENOMEM"}},
        {"VIDIOC_QUERYCAP", setup, {"setup error VIDIOC_QUERYCAP EIO"}},
        {"VIDIOC_CROPCAP:EINVAL", setup, {"setup error VIDIOC_CROPCAP EINVAL"}},
        {"VIDIOC_S_CROP:ENOTTY", setup, {"setup error VIDIOC_S_CROP ENOTTY"}},
        {"VIDIOC_G_FMT", setup, {"setup error VIDIOC_G_FMT EIO"}},
        {"VIDIOC_S_FMT:EBUSY", setup, {"setup error VIDIOC_S_FMT EBUSY"}},
        {"VIDIOC_S_PARM:EINVAL", setup, {"setup error VIDIOC_S_PARM EINVAL"}},
        {"VIDIOC_REQBUFS:ENOMEM", {"ion", "video", "setup", "stream"}, {"stream error VIDIOC_REQBUFS ENOMEM"}},
        {"VIDIOC_QBUF@3", {"ion", "video", "setup", "stream"}, {"stream error VIDIOC_QBUF EIO"}},
        {"VIDIOC_STREAMON", {"ion", "video", "setup", "stream"}, {"stream error VIDIOC_STREAMON EIO"}},
        {"VIDIOC_DQBUF:EINTR@2",
         {"ion", "video", "setup", "stream", "dq", "dq", "dq"},
         {"dq index=0 seq=0 band=0 offset=0 bytesused=1382400 flags=0x2000", "dq error VIDIOC_DQBUF EINTR",
          "dq index=1 seq=1 band=1 offset=1384448 bytesused=1382400 flags=0x2000"}},
        {"VIDIOC_QUERYBUF", {"ion", "video", "setup", "stream", "sleep=300", "scan"}, {"scan done=-"}},
        {"read:EAGAIN@2",
         {"video", "setup", "read", "read", "read"},
         {"read n=1382400 band=0", "read error read EAGAIN", "read n=1382400 band=1"}},
        {"read:short@2",
         {"video", "setup", "read", "read", "read"},
         {"read n=1382400 band=0", "read n=691200 band=1", "read n=1382400 band=2"}},
        {"isp:EPERM@2",
         {"ispdev", "isp=ak_isp_set_gb_attr:82", "isp=ak_isp_set_gb_attr:82", "isp=ak_isp_get_gb_attr:82"},
         {"isp ak_isp_set_gb_attr ok", "isp error ak_isp_set_gb_attr EPERM", "isp ak_isp_get_gb_attr ok data="}},
        {"ak_isp_set_blc_attr:EINVAL",
         {"ispdev", "isp=ak_isp_set_blc_attr:182", "isp=ak_isp_set_lsc_attr:188"},
         {"isp error ak_isp_set_blc_attr EINVAL", "isp ak_isp_set_lsc_attr ok"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        fs::remove(log_path);
        // No clock, so that frame numbers are exact, and both ways of capture, so that the read
        // cases and the streaming cases can share one set of settings.
        auto out = lines_of(c.steps, {std::string{"CAMSIM_FAIL="} + c.fail, "CAMSIM_FPS=0", "CAMSIM_CAPS=both"});
        for (std::string &l : out)  // the record bytes of a read are not the point here
            if (l.rfind("isp ak_isp_get_", 0) == 0)
                l = l.substr(0, l.find("data=") + 5);
        EXPECT_TRUE(has_in_order(out, c.want));
    }
}

TEST_F(Camsim, InjectedFaultIsLoggedWithItsErrno)
{
    lines_of({"video", "setup"}, {"CAMSIM_FAIL=VIDIOC_S_PARM:EINVAL"});
    // A log line gives the device, the request and its code, the return value and the error. A
    // call that went well has "0 -" in the last two places.
    EXPECT_TRUE(has_in_order(log_lines(), {"video0 VIDIOC_S_PARM " + hex_code(VIDIOC_S_PARM) + " -1 EINVAL"}));
}

// ---- the ISP driver ---------------------------------------------------

TEST_F(Camsim, IspWriteCommandsCopyInTheirWholeRecord)
{
    // Codes as documented for the driver; sizes of the largest sub-block
    // that each command takes from a tuning file.
    struct Case {
        const char *name;
        unsigned long code;
        size_t bytes;
    };
    // The size field in each code is 4 however long the record is: 0x40044902 carries 182 bytes.
    // The record's length therefore cannot be worked out from the request code, and a wrong length
    // for a command shows up here.
    const Case cases[] = {
        {"ak_isp_set_blc_attr", 0x40044902, 182},     {"ak_isp_set_nr2_attr", 0x4004492b, 482},
        {"ak_isp_set_sharp_attr", 0x40044925, 11062}, {"ak_isp_set_saturation_attr", 0x4004493b, 11092},
        {"ak_isp_set_awb_attr", 0x40044955, 186},     {"ak_isp_set_wb_type", 0x40044953, 2},
        {"ak_isp_set_mask_color", 0x4004495c, 4},     {"ak_isp_set_sensor_fps", 0x4004497a, 4},
    };
    // The number after the name is the size of the record that the client passes, so it has to
    // match what the driver reads for that command.
    std::vector<std::string> steps = {"ispdev"};
    for (const Case &c : cases)
        steps.push_back(std::string{"isp="} + c.name + ":" + std::to_string(c.bytes));
    lines_of(steps);
    const auto log = log_lines();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string data;
        // The client fills its record with 1, 2, 3 and so on, and the byte after 0xff is 0x00.
        // Because whole log lines are compared, a record copied one byte too short or too long
        // fails, and so does one copied in another order.
        for (size_t k = 0; k < c.bytes; ++k) {
            char h[3];
            snprintf(h, sizeof h, "%02x", static_cast<unsigned>((k + 1) & 0xff));
            data += h;
        }
        EXPECT_TRUE(
            has_in_order(log, {std::string{"isp_char "} + c.name + " " + hex_code(c.code) + " 0 - data=" + data}));
    }
}

TEST_F(Camsim, IspReadCommandsReturnZeroesOrTheLastRecordSet)
{
    const auto out = lines_of({"ispdev", "isp=ak_isp_get_demo_attr:18", "isp=ak_isp_set_demo_attr:18",
                               "isp=ak_isp_get_demo_attr:18", "isp=ak_isp_sensor_get_id:4"});
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[1], "isp ak_isp_get_demo_attr ok data=" + std::string(36, '0'));
    EXPECT_EQ(out[3], "isp ak_isp_get_demo_attr ok data=0102030405060708090a0b0c0d0e0f101112");
    EXPECT_EQ(out[4], "isp ak_isp_sensor_get_id ok data=00000000");
    EXPECT_TRUE(has_in_order(log_lines(), {"isp_char ak_isp_get_demo_attr 0x8004490d 0 -"}));
}

TEST_F(Camsim, SensorScriptIsReadThroughItsReference)
{
    // The step gives a number of words and the bytes behind the reference. Three words take 12
    // bytes, a0 to ab, four for each word. With 0 words nothing may be read, and the log shows an
    // empty list.
    lines_of({"ispdev", "script=3:12", "script=0:0"});
    EXPECT_TRUE(has_in_order(log_lines(),
                             {"isp_char ak_isp_sensor_load_conf 0x40044969 0 - words=3 data=a0a1a2a3a4a5a6a7a8a9aaab",
                              "isp_char ak_isp_sensor_load_conf 0x40044969 0 - words=0 data="}));
}

TEST_F(Camsim, IspRecordShorterThanTheDriverReadsIsCaughtBySanitizer)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only the sanitizer build sees an over-read";
#else
    // Both steps give the driver less memory than it reads: 181 bytes for a record of 182, and 144
    // bytes for a script of 37 words, which needs 148. The sanitizer must report the read past the
    // end of the heap block.
    for (const char *step : {"isp=ak_isp_set_blc_attr:181", "script=37:144"}) {
        SCOPED_TRACE(step);
        // client() and not lines_of(), because the program is expected to end with an error here.
        const RunResult r = client({"ispdev", step});
        EXPECT_FALSE(r.exited(0));
        EXPECT_NE(r.err.find("heap-buffer-overflow"), std::string::npos) << r.err.substr(0, 2000);
    }
#endif
}

// ---- file system root -------------------------------------------------

TEST_F(Camsim, RootMapsTmpAndUsrLocalOnly)
{
    const fp_test::CameraRoot camera{"fp_camsim"};
    const std::string root = camera.path();
    // Written by the test itself straight into the root's folder, so that the client can find it
    // under the camera's path, "/usr/local", only if the path is mapped.
    std::ofstream{camera.file("usr/local/camsim_probe.conf")} << "tuning";
    // The steps follow one file through the calls that take a path: written, measured, read,
    // removed and then missing. If one of these calls were not mapped, it would look for the file
    // in the machine's own /tmp and the chain would break at that step.
    const std::vector<std::string> steps = {"write=/tmp/camsim_probe.pid:4321",
                                            "stat=/tmp/camsim_probe.pid",
                                            "fopen=/tmp/camsim_probe.pid",
                                            "fopen=/usr/local/camsim_probe.conf",
                                            "stat=/usr/local/camsim_probe.conf",
                                            "unlink=/tmp/camsim_probe.pid",
                                            "stat=/tmp/camsim_probe.pid",
                                            "stat=/proc/self",
                                            "stat=/usr/local"};
    const auto out = lines_of(steps, {"CAMSIM_ROOT=" + root});
    ASSERT_EQ(out.size(), steps.size());
    EXPECT_EQ(out[0], "write n=4");
    EXPECT_EQ(out[1], "stat size=4 dir=0");
    EXPECT_EQ(out[2], "fopen text=4321");
    EXPECT_EQ(out[3], "fopen text=tuning");
    EXPECT_EQ(out[4], "stat size=6 dir=0");
    EXPECT_EQ(out[5], "unlink ok");
    EXPECT_EQ(out[6], "stat error stat ENOENT");
    EXPECT_EQ(out[7].rfind("stat size=", 0), 0u) << "/proc is the machine's: " << out[7];
    EXPECT_EQ(field(out[7], "dir"), "1");
    EXPECT_EQ(out[8].rfind("stat size=", 0), 0u) << "\"/usr/local\" itself is not under \"/usr/local/\"";
    // The file was removed through the mapped path, so the root's copy must be gone. The next
    // check shows that the machine's /tmp did not get one either.
    EXPECT_FALSE(fs::exists(root + "/tmp/camsim_probe.pid"));
    EXPECT_FALSE(fs::exists("/tmp/camsim_probe.pid"));

    // The pid file written through the root lands inside it.
    lines_of({"write=/tmp/camsim_probe.pid:1"}, {"CAMSIM_ROOT=" + root});
    EXPECT_TRUE(fs::exists(root + "/tmp/camsim_probe.pid"));
}

TEST_F(Camsim, WithoutRootNothingIsMapped)
{
    // The first path would be moved if a root were set; here it is looked up on the machine, where
    // the file does not exist. The second is the test's own folder, made by SetUp.
    const auto out = lines_of({"fopen=/usr/local/camsim_probe_absent.conf", "stat=" + dir});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "fopen error fopen ENOENT");
    EXPECT_EQ(field(out[1], "dir"), "1");
}

// ---- the call log -----------------------------------------------------

TEST_F(Camsim, LogHasOneLinePerOpenRequestAndClose)
{
    const auto out = lines_of({"ion=4194304", "video", "setup", "stream", "dq", "q", "close=video"},
                              {"CAMSIM_FPS=0", "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"});
    ASSERT_EQ(out.size(), 7u);
    const auto log = log_lines();
    const std::string video_fd = field(out[1], "fd");
    // Taken from the client's output, since the distance between buffers is the client's choice.
    // The log must show the same offsets, i times this distance.
    const long long stride = num(field(out[3], "stride"));
    // The log line expected for queueing buffer i. Buffer 0 is looked for twice, once before the
    // stream starts and once after the dequeue, when the client gives it back.
    const auto qbuf = [&](int i) {
        return "video0 VIDIOC_QBUF " + hex_code(VIDIOC_QBUF) + " 0 - index=" + std::to_string(i) +
               " offset=" + std::to_string(i * stride);
    };
    EXPECT_TRUE(has_in_order(log, {
                                      "ion open - " + field(out[0], "fd") + " - flags=0x2",
                                      "ion ION_IOC_ALLOC " + hex_code(ION_IOC_ALLOC) + " 0 - len=4194304 handle=1",
                                      "ion mmap - 0 - len=4194304 offset=0",
                                      "ion close - 0 -",
                                      "video0 open - " + video_fd + " - flags=0x2",
                                      "video0 VIDIOC_QUERYCAP " + hex_code(VIDIOC_QUERYCAP) + " 0 -",
                                      "video0 VIDIOC_S_FMT " + hex_code(VIDIOC_S_FMT) + " 0 -",
                                      "video0 VIDIOC_REQBUFS " + hex_code(VIDIOC_REQBUFS) + " 0 - count=4",
                                      qbuf(0),
                                      qbuf(3),
                                      "video0 VIDIOC_STREAMON " + hex_code(VIDIOC_STREAMON) + " 0 -",
                                      "video0 VIDIOC_DQBUF " + hex_code(VIDIOC_DQBUF) + " 0 - index=0 offset=0 seq=0",
                                      qbuf(0),
                                      "video0 close - 0 -",
                                  }));
}

// ---- frames -----------------------------------------------------------

// The scene stands for a camera's picture of a real street: at quality 75 a
// 1280 x 720 picture must come to what such cameras send (tens of kilobytes),
// or the benchmarks on it measure a cheaper case than a camera's.
TEST_F(Camsim, CounterBandSurvivesJpegAtFullAndHalfSize)
{
    constexpr int w = 1280;
    constexpr int h = 720;
    struct Case {
        const char *source;
        // 0 means no demand on the size: the pattern is not meant to look like a camera's picture.
        size_t least_full_bytes;  // of the picture at full size, quality 75
    };
    for (const Case c : {Case{"pattern", 0}, Case{"scene", 40000}}) {
        SCOPED_TRACE(c.source);
        const std::string raw = dir + "/frame.yuv";
        // The frame saved is that of the third dequeue, so without a clock its number is 2, which
        // is the counter expected from the library's own stamp.
        const auto out = lines_of({"ion", "video", "setup", "stream", "dq", "q", "dq", "q", "dq", "save=" + raw},
                                  {"CAMSIM_FPS=0", std::string{"CAMSIM_SOURCE="} + c.source});
        ASSERT_EQ(out.size(), 10u);
        ASSERT_EQ(out[9], "save bytes=" + std::to_string(w * h * 3 / 2));
        std::vector<uint8_t> frame = read_file(raw);
        ASSERT_EQ(frame.size(), size_t{w} * h * 3 / 2);
        // The library's own stamp, then richer counters over the same picture.
        for (uint32_t counter : {uint32_t{2}, 0xdeadbeefu, 0x80000001u, 0xffffffffu}) {
            SCOPED_TRACE(counter);
            // The other counters are painted over the saved frame's band, one after the other.
            // They have high bits set, which small frame numbers would leave untested: 0x80000001
            // has the first and the last bit alone, 0xffffffff has all 32.
            if (counter != 2)
                camsim::stamp_band(frame.data(), w, h, counter);
            for (bool full : {true, false}) {
                SCOPED_TRACE(full ? "full" : "half");
                const int ow = full ? w : w / 2;
                const int oh = full ? h : h / 2;
                // The frame goes through the compressor and back before the band is read, at the
                // full size or at half of it, 640 x 360.
                const auto jpeg = fp_test::encode_with_mem_dest(fp_test::plain_make_yuvp(frame, w, h, full), ow, oh);
                if (full) {
                    EXPECT_GE(jpeg.size(), c.least_full_bytes);
                }
                const auto decoded = fp_test::decode(jpeg);
                // The decoded picture has three bytes for each pixel, so a row takes 3 x ow bytes
                // and the luma values are 3 apart. At half size the band's squares shrink from 16
                // pixels to 8.
                const auto v = camsim::read_band(decoded.ycbcr.data(), size_t{3} * ow, 3, full ? 16 : 8);
                ASSERT_TRUE(v.has_value());
                EXPECT_EQ(*v, counter);
            }
        }
    }
}

// Buffers are reused (seven frames in four): each frame must show the scene
// with one light square and the band, the square of the buffer's previous
// frame painted back. Odd height: the chroma rows stop short.
TEST_F(Camsim, SceneSourceShowsTheSceneUnderOneSquareAndTheBand)
{
    const int w = 642, h = 483;
    std::vector<uint8_t> scene(camsim::frame_bytes_for(w, h));
    // Rendered in the test as the picture to compare with: a captured frame may differ from it
    // just in the band and in the square.
    camsim::render_scene(scene.data(), w, h);
    const size_t luma = size_t{w} * h, below_band = size_t{w} * camsim::band_square_px;
    // The square's side is an eighth of the shorter edge, rounded down to an even number: 483 / 8
    // = 60, so it covers at most 3600 pixels.
    const size_t side = (std::min(w, h) / 8) & ~1;
    for (const char *fps : {"CAMSIM_FPS=0", "CAMSIM_FPS=100"}) {
        SCOPED_TRACE(fps);
        std::vector<std::string> steps = {"ion", "video", "setup", "stream"};
        for (int i = 0; i < 7; ++i)
            for (const std::string &s : {std::string{"dq"}, "save=" + dir + "/f" + std::to_string(i), std::string{"q"}})
                steps.push_back(s);
        ASSERT_EQ(lines_of(steps, {"CAMSIM_SOURCE=scene", fps, "CAMSIM_WIDTH=" + std::to_string(w),
                                   "CAMSIM_HEIGHT=" + std::to_string(h)})
                      .size(),
                  steps.size());
        std::vector<uint32_t> seqs;
        for (int i = 0; i < 7; ++i) {
            SCOPED_TRACE(i);
            const auto got = read_file(dir + "/f" + std::to_string(i));
            ASSERT_EQ(got.size(), scene.size());
            const auto seq = camsim::read_band(got.data(), w, 1, camsim::band_square_px);
            ASSERT_TRUE(seq.has_value());
            seqs.push_back(*seq);
            size_t square = 0, other = 0;
            // Compares the luma below the band. A changed pixel must have the square's value, 235;
            // another value counts as damage to the scene.
            for (size_t at = below_band; at < luma; ++at)
                if (got[at] != scene[at])
                    ++(got[at] == 235 ? square : other);
            EXPECT_EQ(other, 0u);
            EXPECT_GT(square, 0u) << "no square";
            // An upper limit and not an exact count, because a scene pixel that is 235 already
            // does not show as changed. A square of the buffer's previous frame left beside the
            // new one would push the count past the limit.
            EXPECT_LE(square, side * side) << "an old square left standing";
            // Starts after the rows of the first chroma plane that lie under the band, and runs on
            // through the second plane. Where the chroma differs from the scene it must be 128,
            // which is no colour.
            for (size_t at = luma + (w / 2) * (camsim::band_square_px / 2); at < got.size(); ++at)
                if (got[at] != scene[at]) {
                    ASSERT_EQ(got[at], 128) << "chroma at " << at;
                }
        }
        // Sorted and not consecutive: with the clock running, frames may be skipped while the
        // client saves a file.
        EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    }
}

TEST_F(Camsim, PatternMovesFromFrameToFrame)
{
    constexpr size_t luma = 640 * 480;
    const auto out =
        lines_of({"ion", "video", "setup", "stream", "dq", "save=" + dir + "/a", "q", "dq", "save=" + dir + "/b"},
                 {"CAMSIM_FPS=0", "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"});
    ASSERT_EQ(out.size(), 9u);
    const auto a = read_file(dir + "/a");
    const auto b = read_file(dir + "/b");
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), luma);
    // Below the band, the pictures differ: something moved.
    const size_t below = 16 * 640;
    // Compares luma alone and leaves out the band, which differs between two frames in any case
    // because it holds the frame number.
    EXPECT_FALSE(std::equal(a.begin() + below, a.begin() + luma, b.begin() + below));
}

TEST_F(Camsim, FileSourceIsPlayedInALoopUnderTheBand)
{
    constexpr int w = 640;
    constexpr int h = 480;
    constexpr size_t frame = w * h * 3 / 2;
    const std::string src = dir + "/source.yuv";
    {
        // Two frames, filled with 128 so that both have neutral chroma; the luma planes are then
        // set to values that are easy to tell apart. The file is closed at the end of the write
        // statement, before the client starts.
        std::vector<uint8_t> bytes(frame * 2, 128);
        std::fill_n(bytes.begin(), w * h, uint8_t{40});           // frame 0: dark luma
        std::fill_n(bytes.begin() + frame, w * h, uint8_t{200});  // frame 1: light luma
        std::ofstream{src, std::ios::binary}.write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    std::vector<std::string> steps = {"video", "setup"};
    for (int i = 0; i < 3; ++i) {
        steps.push_back("read");
        steps.push_back("save=" + dir + "/f" + std::to_string(i));
    }
    const auto out = lines_of(
        steps, {"CAMSIM_SOURCE=" + src, "CAMSIM_CAPS=read", "CAMSIM_FPS=0", "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=480"});
    ASSERT_EQ(out.size(), steps.size());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(num(field(out[2 + 2 * i], "band")), i);
        const auto f = read_file(dir + "/f" + std::to_string(i));
        ASSERT_EQ(f.size(), frame);
        // Row 100 is well below the band. The third read, with i = 2, must show 40 again: after
        // the file's two frames the source starts over, while the band goes on counting to 2.
        EXPECT_EQ(f[100 * w + 300], i % 2 ? 200 : 40) << "below the band: the file's frame";
        EXPECT_EQ(f[w * h + 100], 128);
    }
}

TEST_F(Camsim, StampSourceGivesThePatternFramesWhenBuffersAreReused)
{
    // Odd height: the chroma rows stop short.
    const int w = 642, h = 483;
    const std::vector<std::string> size = {"CAMSIM_WIDTH=" + std::to_string(w), "CAMSIM_HEIGHT=" + std::to_string(h)};
    // Starts a stream and, for the number of frames given, dequeues, saves to a numbered file and
    // gives the buffer back: 4 + 3 x frames steps.
    auto saving = [&](const std::string &name, int frames) {
        std::vector<std::string> steps = {"ion", "video", "setup", "stream"};
        for (int i = 0; i < frames; ++i)
            for (const std::string &s :
                 {std::string{"dq"}, "save=" + dir + "/" + name + std::to_string(i), std::string{"q"}})
                steps.push_back(s);
        return steps;
    };
    // The pattern's frames by sequence number: the stamped frames below may
    // skip some when the clock runs.
    constexpr int pattern_frames = 48;
    auto env = size;
    env.insert(env.end(), {"CAMSIM_SOURCE=pattern", "CAMSIM_FPS=0"});
    // Without a clock the sequence numbers have no gaps, so the file numbered i holds the pattern
    // of frame i and can be looked up by a number read from a band.
    ASSERT_EQ(lines_of(saving("pattern", pattern_frames), env).size(), 4u + 3 * pattern_frames);

    // Seven dequeues: every buffer is filled twice, so the stamp source
    // paints back the square it drew before. With a running clock the
    // buffers get their first paint while the reader waits for the frame.
    for (const char *fps : {"CAMSIM_FPS=0", "CAMSIM_FPS=100"}) {
        SCOPED_TRACE(fps);
        env = size;
        env.insert(env.end(), {"CAMSIM_SOURCE=stamp", fps});
        ASSERT_EQ(lines_of(saving("stamp", 7), env).size(), 4u + 3 * 7);
        for (int i = 0; i < 7; ++i) {
            SCOPED_TRACE(i);
            const auto got = read_file(dir + "/stamp" + std::to_string(i));
            ASSERT_EQ(got.size(), camsim::frame_bytes_for(w, h));
            const auto seq = camsim::read_band(got.data(), w, 1, camsim::band_square_px);
            ASSERT_TRUE(seq.has_value());
            // Frames beyond the 48 saved have no file to compare with. A run slow enough to get
            // there is reported here by its number, not as a picture that differs.
            ASSERT_LT(*seq, uint32_t{pattern_frames});
            // The whole frame, band included, must be the same byte for byte. A square not painted
            // back, or chroma rows wrong at the odd height, would show here.
            EXPECT_TRUE(got == read_file(dir + "/pattern" + std::to_string(*seq)));
        }
    }
}

TEST_F(Camsim, ProgramsThatNeverTouchTheCameraRunUnchanged)
{
    // A program of the system, not ours: the preload passes it through.
    if (!std::string_view{FP_EMULATOR}.empty())
        GTEST_SKIP() << "the armhf library loads into armhf programs only; the shell is the host's";
    fp_test::RunOptions o;
    o.camsim = true;
    o.timeout_ms = run_limit_ms;
    o.env = {"CAMSIM_LOG=" + log_path};
    const RunResult r = fp_test::run("/bin/sh", {"-c", "echo hello; echo oops >&2; exit 3"}, o);
    EXPECT_TRUE(r.exited(3));
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.err, "oops\n");
    // log_lines() gives no lines for a missing file too, so this holds whether or not the library
    // creates its log for such a program.
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace

namespace {

// ---- the spawning support itself ---------------------------------------

TEST(RunSupport, StreamingChildIsReadAsItGoesThenKilled)
{
    fp_test::RunOptions o;
    o.camsim = true;
    o.env = {"CAMSIM_FPS=0"};
    // The second step sleeps for ten minutes, so the child is surely still running when the signal
    // is sent. The last step would print a line if the sleep were passed over.
    fp_test::Child child{fp_test::build_file("camsim_client"), {"ispdev", "sleep=600000", "ispdev"}, o};
    std::string out;
    ASSERT_TRUE(child.read_until("\n", out, run_limit_ms)) << out;
    EXPECT_EQ(out.rfind("isp fd=", 0), 0u) << out;
    child.kill(SIGTERM);
    const RunResult r = child.wait(run_limit_ms);
    EXPECT_EQ(r.signal, SIGTERM);
    // What read_until took is not given again by wait, so the first line is missing here on
    // purpose and an empty string means that nothing came after it.
    EXPECT_EQ(r.out, "") << "the second step never ran";
}

TEST(RunSupport, TimeLimitKillsTheProgram)
{
    fp_test::RunOptions o;
    o.timeout_ms = 200;
    // Here the time limit is the expected outcome, so it must be reported in the result and not as
    // a failure of the test.
    o.timeout_fails = false;
    const RunResult r = fp_test::run(fp_test::build_file("camsim_client"), {"sleep=600000"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
}

// A program that has said its last words on standard error and hangs.
struct Hanging : fp_test::Child {
    // exec replaces the shell by sleep, so the process that gets killed is the one that hangs and
    // no child of the shell is left behind. The constructor then waits until the words have
    // arrived, in steps of 10 ms for up to 120 s; without this, the deadline of 1 ms in the
    // functions below could pass before there is anything to quote.
    Hanging() : Child("/bin/sh", {"-c", "echo its last words >&2; exec sleep 600"})
    {
        for (int i = 0; i < run_limit_ms / 10 && err().empty(); i++)
            usleep(10'000);
    }
};

void wait_past_the_deadline()
{
    // The temporary lives to the end of this statement. The deadline of 1 ms passes while the
    // program sleeps for 600 s.
    Hanging().wait(1);
}

void read_past_the_deadline()
{
    std::string out;
    // Asks for one byte of standard output, to which the program writes nothing, so the read can
    // end only by its deadline.
    Hanging().read_bytes(1, out, 1);
}

TEST(RunSupport, ADeadlinePassedFailsTheTestWithTheTailOfStandardError)
{
    // The macro catches the failure reported inside the call, so it does not count against this
    // test. It demands exactly one failure whose text contains the program's words from standard
    // error.
    EXPECT_NONFATAL_FAILURE(wait_past_the_deadline(), "its last words");
    EXPECT_NONFATAL_FAILURE(read_past_the_deadline(), "its last words");
}

TEST(RunSupport, StdinIsAtEndOfFileOrClosed)
{
    // The client opens a file: with descriptor 0 closed it gets 0.
    for (bool closed : {false, true}) {
        fp_test::RunOptions o;
        o.close_stdin = closed;
        o.camsim = true;
        o.timeout_ms = run_limit_ms;
        const RunResult r = fp_test::run(fp_test::build_file("camsim_client"), {"ispdev"}, o);
        // An open takes the lowest free descriptor number. With standard input closed that is 0;
        // with standard input open at end of file, 0 is taken and the device gets another number.
        EXPECT_EQ(r.out.rfind("isp fd=0 ", 0) == 0, closed) << r.out;
    }
}

}  // namespace

// ctest label: e2e
// The whole program on the simulated camera under every request failure that
// the camera can inject, and under output that cannot be written: each run
// ends with its message and status within a time limit (or streams on where a
// failure is not examined), and what reached standard output is the header and
// whole parts only.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "capture_state.h"
#include "sim/frame_band.h"
#include "support/files.h"
#include "support/jpeg.h"
#include "support/multipart.h"
#include "support/run.h"

namespace {

const bool emulated = !std::string_view{FP_EMULATOR}.empty();
// Only a guard against a hanging program, never a measure of speed.
const int run_limit_ms = emulated ? 120'000 : 30'000;

std::string perror_text(const char *what, int err)
{
    return std::string{what} + ": " + strerror(err) + "\n";
}

// The viewer who came next has the camera: its header and a whole part
// arrive, and it goes on until it is killed.
void expect_streams_until_killed(fp_test::Child &viewer)
{
    fp_test::PartReader response{viewer};
    EXPECT_TRUE(response.header()) << response.error() << "\n" << viewer.err();
    EXPECT_TRUE(response.next(run_limit_ms)) << response.error() << "\n" << viewer.err();
    viewer.kill(SIGKILL);
    const fp_test::RunResult r = viewer.wait(run_limit_ms);
    EXPECT_EQ(r.signal, SIGKILL) << "the next viewer ended by itself: " << r.err_tail();
}

class Faults : public testing::Test {
protected:
    fp_test::RunOptions camera(const std::string &fail, const std::string &caps) const
    {
        fp_test::RunOptions o;
        o.camsim = true;
        o.timeout_ms = run_limit_ms;
        o.env = {root_.env(),         "CAMSIM_FPS=0",        "CAMSIM_WIDTH=320",
                 "CAMSIM_HEIGHT=240", "CAMSIM_CAPS=" + caps, "QUERY_STRING="};
        if (!fail.empty())
            o.env.push_back("CAMSIM_FAIL=" + fail);
        return o;
    }

    void remove_lock() const { unlink(root_.lock_path().c_str()); }
    bool lock_left() const { return root_.lock_left(); }

    fp_test::CameraRoot root_{"fp_faults"};
};

struct EndingCase {
    const char *fail;
    const char *caps;
    std::string message;  // the end of standard error
    bool header;          // written before the failure
    int parts;            // whole parts written before the failure
};

TEST_F(Faults, EveryFatalDeviceFailureEndsWithItsMessageAfterWholePartsOnly)
{
    const std::string no_v4l = "could not initialize v4l interface\n";
    const EndingCase cases[] = {
        // Set-up of the pool: fatal, nothing written.
        {"open:/dev/ion", "stream", perror_text("ION_IOC_ALLOC", EBADF), false, 0},
        {"ION_IOC_ALLOC", "stream", perror_text("ION_IOC_ALLOC", EIO), false, 0},
        {"ION_IOC_MAP:ENOMEM", "stream", perror_text("ION_IOC_MAP", ENOMEM), false, 0},
        {"mmap:ENOMEM", "stream", perror_text("mmap", ENOMEM), false, 0},
        {"open:/dev/isp_char:ENOENT", "stream", "ak_isp_sdk_init failed\n", false, 0},
        // Set-up of the capture device: reported to the process entry.
        {"open:/dev/video0:ENOENT", "stream", perror_text("/dev/video0", ENOENT) + no_v4l, false, 0},
        {"VIDIOC_QUERYCAP", "stream", perror_text("VIDIOC_QUERYCAP", EIO) + no_v4l, false, 0},
        {"VIDIOC_CROPCAP", "stream", perror_text("VIDIOC_CROPCAP", EIO) + no_v4l, false, 0},
        {"VIDIOC_S_CROP:EINVAL", "stream", perror_text("VIDIOC_S_CROP", EINVAL) + no_v4l, false, 0},
        {"VIDIOC_G_FMT", "stream", perror_text("VIDIOC_G_FMT", EIO) + no_v4l, false, 0},
        {"VIDIOC_S_FMT:EBUSY", "stream", perror_text("VIDIOC_S_FMT", EBUSY) + no_v4l, false, 0},
        {"VIDIOC_S_PARM", "stream", perror_text("S_PARM", EIO), false, 0},
        // Acquisition: after the header, and after the parts already written.
        {"VIDIOC_REQBUFS:ENOMEM", "stream", perror_text("VIDIOC_REQBUFS", ENOMEM), true, 0},
        {"VIDIOC_QBUF@1", "stream", perror_text("VIDIOC_QBUF", EIO), true, 0},
        {"VIDIOC_QBUF@4", "stream", perror_text("VIDIOC_QBUF", EIO), true, 0},
        {"VIDIOC_STREAMON", "stream", perror_text("VIDIOC_STREAMON", EIO), true, 0},
        {"VIDIOC_QBUF@5", "stream", perror_text("VIDIOC_QBUF", EIO), true, 0},
        {"VIDIOC_QBUF@7", "stream", perror_text("VIDIOC_QBUF", EIO), true, 2},
        {"VIDIOC_DQBUF:EINTR@1", "stream", perror_text("VIDIOC_DQBUF", EINTR), true, 0},
        {"VIDIOC_DQBUF@3", "stream", perror_text("VIDIOC_DQBUF", EIO), true, 2},
        {"VIDIOC_DQBUF:ENODEV@5", "stream", perror_text("VIDIOC_DQBUF", ENODEV), true, 4},
        // A driver fault: a dequeued buffer named outside the four queued.
        {"VIDIOC_DQBUF:index@3", "stream", "VIDIOC_DQBUF: buffer index 65538 is not one of the 4 queued\n", true, 2},
        // A device that fails every read.
        {"read", "read", perror_text("read", EIO), true, 0},
    };
    for (const EndingCase &c : cases) {
        SCOPED_TRACE(std::string{"CAMSIM_FAIL="} + c.fail + " CAMSIM_CAPS=" + c.caps);
        remove_lock();
        const fp_test::RunResult r = fp_test::run(fp_test::build_file("framepusher"), {}, camera(c.fail, c.caps));
        ASSERT_FALSE(r.timed_out) << "still running after the failure";
        EXPECT_TRUE(r.exited(255)) << "status " << r.status << " signal " << r.signal << "\n" << r.err;
        EXPECT_TRUE(r.err.ends_with(c.message)) << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
        const fp_test::ResponseScan s = fp_test::scan_response(r.out);
        EXPECT_EQ(s.header, c.header);
        EXPECT_EQ(s.parts, c.parts);
        EXPECT_EQ(s.rest, 0u) << "bytes behind the last whole part";
        EXPECT_EQ(s.error, "");
        EXPECT_FALSE(lock_left()) << "an orderly exit removes the lock file";
    }
}

// Failures that the program does not examine: it streams on.
TEST_F(Faults, FailuresThatAreNotExaminedLeaveTheStreamGoing)
{
    struct Case {
        const char *fail;
        const char *caps;
        const char *in_stderr;  // what shows the fault was hit, or ""
    };
    const Case cases[] = {
        {"isp", "stream", ""},  // every ISP command: results not examined
        {"ak_isp_set_blc_attr:EINVAL", "stream", ""},
        {"VIDIOC_QUERYBUF", "stream", ""},  // counts as a buffer without a newer frame
        {"read:short@2", "read", "read 57600, expected 115200\n"},
    };
    constexpr int wanted_parts = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string{"CAMSIM_FAIL="} + c.fail);
        remove_lock();
        fp_test::Child child{fp_test::build_file("framepusher"), {}, camera(c.fail, c.caps)};
        fp_test::PartReader response{child};
        EXPECT_TRUE(response.header()) << response.error();
        while (response.parts() < wanted_parts && response.next(run_limit_ms)) {}
        EXPECT_GE(response.parts(), wanted_parts);
        EXPECT_EQ(response.error(), "");
        child.kill(SIGKILL);
        const fp_test::RunResult r = child.wait(run_limit_ms);
        EXPECT_EQ(r.signal, SIGKILL) << "ended by itself: status " << r.status << "\n" << r.err;
        EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err.substr(0, 2000);
    }
}

// A frame, or the streaming set-up, late by many frame periods but within
// the bound on a wait for the camera (grab_wait_bounds): waiting for the camera
// is no output, so neither the stall timer nor the bound may interrupt it (a
// capture request or read is not retried on EINTR, and would end the
// program). The call log marks the call the camera held, answered (an
// interrupted one would say EINTR). The camera's frame clock runs while it
// streams, so across a late frame the frame numbers stamped into the pictures
// jump by about 3 s of frames as well; a late STREAMON starts the clock late.
TEST_F(Faults, ACameraLateWithinTheBoundDoesNotEndTheStream)
{
    constexpr int fps = 25;    // CAMSIM_FPS below
    constexpr int late_s = 3;  // sim/faults.cpp
    static_assert(late_s < grab_wait_bounds(1000 / fps).frame_s);
    struct Case {
        const char *fail;
        const char *caps;
        const char *held;  // the call log's line of the call held begins so
        bool jump;         // the frame numbers jump across it
    };
    const Case cases[] = {
        {"VIDIOC_DQBUF:late@3", "stream", "video0 VIDIOC_DQBUF ", true},
        {"read:late@3", "read", "video0 read ", true},
        // The first streaming set-up, after the response header.
        {"VIDIOC_STREAMON:late", "stream", "video0 VIDIOC_STREAMON ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string{"CAMSIM_FAIL="} + c.fail);
        remove_lock();
        fp_test::RunOptions o = camera(c.fail, c.caps);
        const std::string log = root_.file("camsim.log");
        unlink(log.c_str());
        // Wide enough for the whole counter band, at full size.
        // Literals, not "..." + std::string&&: g++ 12 at -O3 (the armhf
        // Release build) takes that for an overlapping copy (false -Wrestrict).
        o.env.insert(o.env.end(), {"CAMSIM_FPS=25", "CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=360", "QUERY_STRING=full"});
        o.env.push_back(std::string{"CAMSIM_LOG="} + log);
        fp_test::Child child{fp_test::build_file("framepusher"), {}, o};
        fp_test::PartReader response{child};
        EXPECT_TRUE(response.header()) << response.error();
        std::vector<uint32_t> numbers;
        while (numbers.size() < 6) {
            const std::optional<std::string> body = response.next(run_limit_ms + late_s * 1000);
            if (!body)
                break;
            const fp_test::Decoded picture = fp_test::decode(*body);
            const std::optional<uint32_t> n =
                camsim::read_band(picture.ycbcr.data(), size_t{3} * static_cast<size_t>(picture.width), 3, 16);
            ASSERT_TRUE(n.has_value()) << "no frame number in part " << numbers.size();
            numbers.push_back(*n);
        }
        EXPECT_EQ(numbers.size(), 6u) << response.error() << "\n" << child.err().substr(0, 2000);
        uint32_t most = 0;
        for (size_t k = 0; k < numbers.size(); ++k)
            most = std::max(most, numbers[k] - (k == 0 ? 0 : numbers[k - 1]));
        if (c.jump) {
            EXPECT_GE(most, static_cast<uint32_t>(late_s * fps / 2)) << "no late frame seen";
        }
        size_t held = 0;
        std::istringstream log_lines{fp_test::read_file(log)};
        for (std::string line; std::getline(log_lines, line);)
            held += line.starts_with(c.held) && line.ends_with(" late") && line.find(" -1 ") == std::string::npos;
        EXPECT_EQ(held, 1u) << "the late call, answered";
        child.kill(SIGKILL);
        const fp_test::RunResult r = child.wait(run_limit_ms);
        EXPECT_EQ(r.signal, SIGKILL) << "ended by itself: status " << r.status << "\n" << r.err.substr(0, 2000);
        // A read is tried again after a failure: there an interrupted wait
        // shows only as a failed read.
        EXPECT_EQ(r.err.find("read -1,"), std::string::npos) << "the wait for a frame was interrupted";
    }
}

// Found in review: the stall timer is off while the program waits for the
// camera, and a blocking dequeue waits for ever, so a camera that stopped
// delivering kept the process, its devices and the lock after its viewer had
// left, for as long as the next frame took: the next viewer was refused with
// "couldn't obtain lock". Every wait for the camera now has a bound. Here the
// camera never answers one call (a dequeue, a read, the streaming set-up);
// the viewer leaves, the next one comes at once, and must stream, while the
// first ends with the one line naming the wait, its devices released and its
// lock file gone.
TEST_F(Faults, ACameraThatNeverAnswersIsLetGoWithinTheBoundAndTheNextViewerStreams)
{
    constexpr int fps = 25;  // CAMSIM_FPS below
    // Each wait that never ends is past the first frame, or a request of
    // the streaming set-up: the frame's bound.
    constexpr int bound_s = grab_wait_bounds(1000 / fps).frame_s;
    struct Case {
        const char *fail;
        const char *caps;
        int parts;  // whole parts the first viewer gets before the wait
        const char *request;
    };
    const Case cases[] = {
        {"VIDIOC_DQBUF:never@3", "stream", 2, "VIDIOC_DQBUF"},
        {"read:never@3", "read", 2, "read"},
        {"VIDIOC_STREAMON:never", "stream", 0, "VIDIOC_STREAMON"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string{"CAMSIM_FAIL="} + c.fail);
        remove_lock();
        fp_test::RunOptions o = camera(c.fail, c.caps);
        o.env.push_back("CAMSIM_FPS=25");
        // The exit's flush of what read mode still buffers then fails, rather
        // than ending the program by the signal before its status.
        o.ignore_sigpipe = true;
        fp_test::Child first{fp_test::build_file("framepusher"), {}, o};
        {
            fp_test::PartReader response{first};
            ASSERT_TRUE(response.header()) << response.error();
            for (int i = 0; i < c.parts; ++i)
                ASSERT_TRUE(response.next(run_limit_ms)) << response.error();
        }
        // The viewer leaves while the program waits for the camera.
        first.close_output();
        fp_test::RunOptions next = camera("", c.caps);
        next.env.push_back("CAMSIM_FPS=25");
        fp_test::Child second{fp_test::build_file("framepusher"), {}, next};

        const fp_test::RunResult r = first.wait(run_limit_ms);
        ASSERT_FALSE(r.timed_out) << "the first viewer's program still waits for the camera";
        EXPECT_TRUE(r.exited(255)) << "status " << r.status << " signal " << r.signal;
        EXPECT_TRUE(r.err.ends_with(std::string{c.request} + ": no answer from the camera in " +
                                    std::to_string(bound_s) + " s\n"))
            << r.err_tail();

        expect_streams_until_killed(second);
    }
}

// Found in review: the exit handler removed the lock file before the kernel
// closed the devices, which it does only after the handlers. A viewer waiting
// for the lock took it in that gap and met a device still held: a driver
// answers EBUSY to a second descriptor (sim/vivid-answers.txt), so the new
// viewer ended at once with "VIDIOC_REQBUFS: Device or resource busy". Here
// the simulated driver takes 1.5 s to stop streaming (CAMSIM_STOP_MS), also
// when the kernel closes the device at the end of the process, and a second
// viewer waits for the lock while the first one ends by each orderly way out:
// the viewer leaves (SIGPIPE ignored), a fatal device error, the stall timer.
// The second viewer must stream.
TEST_F(Faults, TheDevicesAreFreeBeforeTheLockGoesOnEveryWayOut)
{
    enum class Way { viewer_leaves, fatal_error, stall };
    struct Case {
        const char *name;
        Way way;
        std::string message;  // the end of the first viewer's standard error
    };
    const Case cases[] = {
        {"the viewer leaves", Way::viewer_leaves, perror_text("fwrite", EPIPE)},
        {"a fatal device error", Way::fatal_error, perror_text("VIDIOC_DQBUF", EIO)},
        {"the stall timer", Way::stall, perror_text("fwrite", ETIMEDOUT)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove_lock();
        fp_test::RunOptions o = camera(c.way == Way::fatal_error ? "VIDIOC_DQBUF@25" : "", "stream");
        // A frame clock: the fatal error comes about a second after the start.
        o.env.insert(o.env.end(), {"CAMSIM_FPS=25", "CAMSIM_STOP_MS=1500"});
        o.ignore_sigpipe = c.way == Way::viewer_leaves;
        fp_test::Child first{fp_test::build_file("framepusher"), {}, o};
        fp_test::PartReader first_response{first};
        ASSERT_TRUE(first_response.header()) << first_response.error();
        ASSERT_TRUE(first_response.next(run_limit_ms)) << first_response.error();
        if (c.way == Way::stall) {
            // The first viewer reads no more; the second comes once the
            // first has given up on its write, and the first's output is
            // taken again so that its last flush ends.
            bool stalled = false;
            for (int waited_ms = 0; !stalled && waited_ms < run_limit_ms; waited_ms += 50) {
                stalled = first.err().ends_with(c.message);
                const timespec tick{0, 50'000'000};
                nanosleep(&tick, nullptr);
            }
            ASSERT_TRUE(stalled) << first.err().substr(0, 2000);
        }
        fp_test::RunOptions second_options = o;
        second_options.ignore_sigpipe = false;
        second_options.env = camera("", "stream").env;
        second_options.env.insert(second_options.env.end(), {"CAMSIM_FPS=25", "CAMSIM_STOP_MS=1500"});
        fp_test::Child second{fp_test::build_file("framepusher"), {}, second_options};
        if (c.way == Way::viewer_leaves)
            first.close_output();
        const fp_test::RunResult r = first.wait(run_limit_ms);
        EXPECT_TRUE(r.exited(255)) << "status " << r.status << " signal " << r.signal;
        EXPECT_TRUE(r.err.ends_with(c.message)) << r.err_tail();

        expect_streams_until_killed(second);
    }
}

// ---- output that cannot be written ----------------------------------------

// Reads up to `n` bytes of `fd`, each read within the run's limit.
std::string read_up_to(int fd, size_t n)
{
    std::string got;
    char buf[4096];
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, run_limit_ms) <= 0) {
            ADD_FAILURE() << "nothing to read within " << run_limit_ms << " ms";
            break;
        }
        const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// Standard output that takes nothing (a full disk): the program ends at its
// first part with the fwrite message instead of encoding on.
TEST_F(Faults, OutputThatTakesNothingEndsTheProgramAtTheFirstPart)
{
    const int out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out_fd, 0);
    fp_test::RunOptions o = camera("", "stream");
    o.stdout_fd = out_fd;
    fp_test::Child child{fp_test::build_file("framepusher"), {}, o};
    close(out_fd);
    const fp_test::RunResult e = child.wait(run_limit_ms);
    ASSERT_FALSE(e.timed_out) << "went on after a part it could not write";
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, 255);
    EXPECT_TRUE(e.err.ends_with(perror_text("fwrite", ENOSPC))) << e.err.substr(0, 2000);
    EXPECT_FALSE(lock_left());
}

// A viewer who leaves, after any number of bytes, while SIGPIPE is ignored:
// the writes fail with EPIPE and the program ends instead of encoding on for
// nobody with the camera held. With the frames of this camera every part
// fits in the standard output buffer.
TEST_F(Faults, AViewerWhoLeavesWithSigpipeIgnoredEndsTheProgram)
{
    for (size_t leave_after : {size_t{0}, size_t{40}, size_t{500}, size_t{5000}}) {
        SCOPED_TRACE("viewer leaves after " + std::to_string(leave_after) + " bytes");
        remove_lock();
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        fp_test::RunOptions o = camera("", "stream");
        o.stdout_fd = pipe_fds[1];
        o.ignore_sigpipe = true;
        fp_test::Child child{fp_test::build_file("framepusher"), {}, o};
        close(pipe_fds[1]);
        EXPECT_EQ(read_up_to(pipe_fds[0], leave_after).size(), leave_after);
        close(pipe_fds[0]);
        const fp_test::RunResult e = child.wait(run_limit_ms);
        ASSERT_FALSE(e.timed_out) << "went on writing to nobody";
        EXPECT_EQ(e.status, 255);
        EXPECT_TRUE(e.err.ends_with(perror_text("fwrite", EPIPE))) << e.err.substr(0, 2000);
        EXPECT_FALSE(lock_left());
    }
}

}  // namespace

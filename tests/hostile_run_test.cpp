// ctest label: e2e
// The program on the simulated camera under what can jam a camera: a viewer
// who stops reading (and one who reads slowly), a device whose reads are
// always short, standard descriptors left closed, and tuning files that are
// a FIFO, a directory, too large or built to be slow to parse. Every case
// ends with its message and status 255 (or streams on, where it must), and
// every wait here has a deadline.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/run.h"
#include "support/tuning_bytes.h"

namespace fs = std::filesystem;

namespace {

class Hostile : public testing::Test {
protected:
    std::string log() const { return root_.file("camsim.log"); }

    // The program on this test's camera, standard output on a pipe that the
    // test reads only when it asks.
    fp_test::RunOptions camera(std::vector<std::string> more = {}) const
    {
        fp_test::RunOptions o;
        o.camsim = true;
        o.env = {root_.env(), "CAMSIM_WIDTH=320", "CAMSIM_HEIGHT=240", "QUERY_STRING=", "CAMSIM_LOG=" + log()};
        o.env.insert(o.env.end(), more.begin(), more.end());
        return o;
    }

    static std::string program() { return fp_test::build_file("framepusher"); }

    fp_test::CameraRoot root_{"fp_hostile"};
};

// The descriptors that the simulated devices were opened on, from the call log.
std::vector<int> device_descriptors(const std::string &log_path)
{
    std::ifstream in(log_path);
    std::vector<int> fds;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string device, request, code;
        int result = -1;
        if (words >> device >> request >> code >> result && request == "open")
            fds.push_back(result);
    }
    return fds;
}

}  // namespace

// A viewer who keeps the connection but reads nothing: the pipe fills, the
// program's write hands on nothing, and after the stall limit it ends as when
// a viewer leaves, removing its lock file. Also when the web server started
// it with the timer's signal blocked: a CGI program inherits its mask.
TEST_F(Hostile, AViewerWhoStopsReadingLetsTheCameraGo)
{
    struct Case {
        const char *name;
        std::vector<int> blocked;
    };
    for (const Case &c : {Case{"nothing blocked", {}}, Case{"SIGALRM blocked by the parent", {SIGALRM}}}) {
        SCOPED_TRACE(c.name);
        fp_test::RunOptions o = camera({"CAMSIM_FPS=0"});
        o.blocked_signals = c.blocked;
        fp_test::Child p(program(), {}, o);
        std::string out;
        ASSERT_TRUE(p.read_until("--ipcamera", out)) << p.err();
        // From here nobody reads.
        const fp_test::RunResult r = p.wait_unread();
        EXPECT_TRUE(r.exited(255)) << "still holding the camera; status " << r.status << ", signal " << r.signal;
        EXPECT_TRUE(r.err.ends_with("fwrite: " + std::string{strerror(ETIMEDOUT)} + "\n")) << r.err_tail();
        EXPECT_FALSE(root_.lock_left());
    }
}

namespace {

// A pipe already full that nobody reads; the write end blocks.
struct FullPipe {
    int read_fd = -1;
    int write_fd = -1;

    FullPipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        read_fd = fds[0];
        write_fd = fds[1];
        const std::string chunk(4096, 'x');
        while (write(write_fd, chunk.data(), chunk.size()) > 0) {}
        fcntl(write_fd, F_SETFL, 0);
    }
    ~FullPipe()
    {
        close(read_fd);
        close(write_fd);
    }
};

bool err_shows(const fp_test::Child &p, const std::string &text)
{
    for (int tries = 0; tries < 1200; tries++) {  // a minute
        if (p.err().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

// Found by hand: a fatal error in read mode while buffered output waits for a
// viewer who has stopped reading. The exit's flush of standard output blocked
// for ever with the stall timer off, after the exit handler had removed the
// lock file and with the devices still open, so the next viewer took the lock
// and met a camera that this process still held. The flush is now a write
// like any other, ended by the stall timer, and the lock goes only after it.
TEST_F(Hostile, AFatalErrorWithOutputStuckLetsTheCameraAndTheLockGoTogether)
{
    FullPipe stuck;
    ASSERT_GE(stuck.write_fd, 0);
    fp_test::RunOptions o = camera({"CAMSIM_FPS=0", "CAMSIM_CAPS=read", "CAMSIM_FAIL=read:short"});
    o.stdout_fd = stuck.write_fd;
    fp_test::Child p(program(), {}, o);
    const std::string message = "read: no whole frame in 50 reads\n";
    ASSERT_TRUE(err_shows(p, message)) << p.err();
    // Well inside the flush's stall period: the process, if it still lives,
    // holds the devices, and so must still hold the lock.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (p.running()) {
        EXPECT_TRUE(root_.lock_left()) << "lock file removed while the devices are still open";
    }
    const fp_test::RunResult r = p.wait();
    EXPECT_TRUE(r.exited(255)) << "status " << r.status << ", signal " << r.signal;
    EXPECT_TRUE(r.err.ends_with(message)) << r.err_tail(300);
    EXPECT_FALSE(root_.lock_left());
}
// A viewer who reads a little at a time, with pauses of several seconds in
// which the pipe stays full, is never cut off: every write hands something on
// within the stall limit.
TEST_F(Hostile, ASlowViewerWhoStillReadsIsServed)
{
    fp_test::RunOptions o = camera({"CAMSIM_FPS=0"});
    o.timeout_fails = false;  // a pause with nothing to read is no failure: running() tells
    fp_test::Child p(program(), {}, o);
    std::string out;
    ASSERT_TRUE(p.read_until("--ipcamera", out)) << p.err();
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(std::chrono::seconds(4));  // the pipe is full meanwhile
        p.read_more(out, 1000, 8192);
        EXPECT_TRUE(p.running()) << "a slow viewer was cut off after " << i << " pauses: " << p.err();
    }
    EXPECT_GT(out.size(), 5000u);
}

// A capture device whose every read is short never delivers a frame: the
// program ends with its message instead of holding the camera for ever.
TEST_F(Hostile, AlwaysShortReadsEnd)
{
    const fp_test::RunResult r =
        fp_test::run(program(), {}, camera({"CAMSIM_FPS=0", "CAMSIM_CAPS=read", "CAMSIM_FAIL=read:short"}));
    EXPECT_TRUE(r.exited(255)) << "status " << r.status << ", signal " << r.signal;
    EXPECT_TRUE(r.err.ends_with("read: no whole frame in 50 reads\n")) << r.err_tail(300);
    EXPECT_FALSE(root_.lock_left());
}

// With standard output closed there is nobody to stream to: the program ends
// at once, before any device is opened. With standard error closed it
// streams, and no device takes descriptor 2.
TEST_F(Hostile, ClosedStandardDescriptors)
{
    {
        fp_test::RunOptions o = camera({"CAMSIM_FPS=0"});
        o.close_stdout = true;
        const fp_test::RunResult r = fp_test::run(program(), {}, o);
        EXPECT_TRUE(r.exited(255)) << "status " << r.status << ", signal " << r.signal;
        EXPECT_EQ(r.err, "standard output is closed\n");
        EXPECT_TRUE(device_descriptors(log()).empty());
        EXPECT_FALSE(root_.lock_left());
    }
    fs::remove(log());
    {
        fp_test::RunOptions o = camera({"CAMSIM_FPS=0"});
        o.close_stderr = true;
        fp_test::Child p(program(), {}, o);
        std::string out;
        EXPECT_TRUE(p.read_until("--ipcamera", out));
        EXPECT_TRUE(out.starts_with("Content-Type: multipart/x-mixed-replace;boundary=ipcamera\r\n"));
        const std::vector<int> fds = device_descriptors(log());
        EXPECT_FALSE(fds.empty());
        for (int fd : fds)
            EXPECT_GT(fd, 2) << "a device took a standard descriptor";
    }
}

// Standard output closed and "/dev/null" not to be opened in its place (a
// mount without devices, here in a mount namespace of the test's own): the
// program says why it ends instead of ending without a word.
TEST_F(Hostile, NoDevNullForAClosedDescriptorIsSaid)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    std::vector<std::string> args = {
        "-m", "sh", "-c", "mount --bind /dev/null /dev/null && mount -o remount,bind,nodev /dev/null && exec \"$@\"",
        "sh"};
    for (const std::string &a : fp_test::command_line(program(), {}, false))
        args.push_back(a);
    fp_test::RunOptions o;  // it ends before it looks for a camera
    o.close_stdout = true;
    const fp_test::RunResult r = fp_test::run("/usr/bin/unshare", args, o);
    ASSERT_FALSE(r.err.starts_with("unshare:") || r.err.starts_with("mount:")) << r.err;
    EXPECT_TRUE(r.exited(255)) << "status " << r.status << ", signal " << r.signal;
    EXPECT_EQ(r.err, std::string{"/dev/null: "} + strerror(EACCES) + "\n");
}

// A tuning file that is no tuning file ends the set-up with its message,
// whether it blocks, is huge or is built to be slow to parse. That the parse
// of the last stays linear is counted, not timed, in parse_conf_hostile_test;
// the run's deadline here only keeps a hang from hanging the test.
TEST_F(Hostile, TuningFilesThatAreNone)
{
    struct Case {
        const char *name;
        void (*make)(const std::string &path);
    };
    const Case cases[] = {
        {"FIFO", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
        {"directory", [](const std::string &path) { fs::create_directory(path); }},
        {"200 MB", [](const std::string &path) { fp_test::write_sparse_file(path, 200 << 20); }},
        {"1 MiB of chains into one unclosed tail",
         [](const std::string &path) { fp_test::write_file(path, largest_hostile_tuning()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_.tuning_path());
        c.make(root_.tuning_path());
        const fp_test::RunResult r = fp_test::run(program(), {}, camera({"CAMSIM_FPS=0"}));
        EXPECT_TRUE(r.exited(255)) << "status " << r.status << ", signal " << r.signal;
        EXPECT_EQ(r.err, "isp_apply_conf_pack failed\n");
        EXPECT_FALSE(root_.lock_left());
    }
}

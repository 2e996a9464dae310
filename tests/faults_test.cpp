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
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/run.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr char response_header[] =
    "Content-Type: multipart/x-mixed-replace;boundary=ipcamera\r\nCache-Control: no-store\r\n\r\n";
constexpr char part_prefix[] = "--ipcamera\r\nContent-Type: image/jpeg\r\nContent-Length: ";

const bool emulated = !std::string_view{FP_EMULATOR}.empty();
// Only a guard against a hanging program, never a measure of speed.
const int run_limit_ms = emulated ? 120'000 : 30'000;

struct Stream {
    bool header = false;  // the response header, exactly
    int parts = 0;        // whole parts behind it
    size_t rest = 0;      // bytes behind the last whole part
    std::string error;    // the first byte out of place
};

// Reads a response as the viewer's browser would.
Stream parse_stream(const std::string& out)
{
    Stream s;
    const std::string header = response_header;
    if (out.compare(0, header.size(), header) != 0) {
        s.rest = out.size();
        return s;
    }
    s.header = true;
    size_t pos = header.size();
    const std::string prefix = part_prefix;
    while (pos < out.size()) {
        s.rest = out.size() - pos;
        if (out.compare(pos, prefix.size(), prefix) != 0)
            return s;  // cut inside the part's headers, or wrong bytes
        size_t digits = pos + prefix.size();
        size_t end = out.find("\r\n\r\n", digits);
        if (end == std::string::npos)
            return s;
        const size_t length = std::stoul(out.substr(digits, end - digits));
        const size_t body = end + 4;
        if (body + length + 2 > out.size())
            return s;
        if (out.compare(body, 2, "\xff\xd8") != 0 || out.compare(body + length - 2, 2, "\xff\xd9") != 0 ||
            out.compare(body + length, 2, "\r\n") != 0) {
            s.error = "part " + std::to_string(s.parts) + " is not one JPEG stream and CR LF";
            return s;
        }
        ++s.parts;
        pos = body + length + 2;
        s.rest = 0;
    }
    return s;
}

std::string perror_text(const char* what, int err)
{
    return std::string{what} + ": " + strerror(err) + "\n";
}

class Faults : public testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        root_ = fp_test::build_file(std::string{"faults_test.d/"} + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_ + "/tmp");
        fs::create_directories(root_ + "/usr/local");
        fs::copy_file(fp_test::build_file("isp_sc1346.conf"), root_ + "/usr/local/isp_sc1346.conf");
    }

    std::vector<std::string> camera(const std::string& fail, const std::string& caps) const
    {
        std::vector<std::string> env = {"CAMSIM_ROOT=" + root_, "CAMSIM_FPS=0", "CAMSIM_WIDTH=320",
                                        "CAMSIM_HEIGHT=240", "CAMSIM_CAPS=" + caps, "QUERY_STRING="};
        if (!fail.empty())
            env.push_back("CAMSIM_FAIL=" + fail);
        return env;
    }

    bool lock_left() const { return fs::exists(root_ + "/tmp/framepusher.pid"); }

    std::string root_;
};

struct EndingCase {
    const char* fail;
    const char* caps;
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
        // A device that fails every read.
        {"read", "read", perror_text("read", EIO), true, 0},
    };
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(std::string{"CAMSIM_FAIL="} + c.fail + " CAMSIM_CAPS=" + c.caps);
        fs::remove(root_ + "/tmp/framepusher.pid");
        fp_test::RunOptions o;
        o.camsim = true;
        o.env = camera(c.fail, c.caps);
        o.timeout_ms = run_limit_ms;
        const fp_test::RunResult r = fp_test::run(fp_test::build_file("framepusher"), {}, o);
        ASSERT_FALSE(r.timed_out) << "still running after the failure";
        EXPECT_TRUE(r.exited(255)) << "status " << r.status << " signal " << r.signal << "\n" << r.err;
        EXPECT_TRUE(r.err.ends_with(c.message)) << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
        const Stream s = parse_stream(r.out);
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
        const char* fail;
        const char* caps;
        const char* in_stderr;  // what shows the fault was hit, or ""
    };
    const Case cases[] = {
        {"isp", "stream", ""},                  // every ISP command: results not examined
        {"ak_isp_set_blc_attr:EINVAL", "stream", ""},
        {"VIDIOC_QUERYBUF", "stream", ""},      // counts as a buffer without a newer frame
        {"read:short@2", "read", "read 57600, expected 115200\n"},
    };
    constexpr int wanted_parts = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{"CAMSIM_FAIL="} + c.fail);
        fs::remove(root_ + "/tmp/framepusher.pid");
        fp_test::RunOptions o;
        o.camsim = true;
        o.env = camera(c.fail, c.caps);
        fp_test::Child child{fp_test::build_file("framepusher"), {}, o};
        std::string out;
        while (parse_stream(out).parts < wanted_parts)
            if (!child.read_bytes(1, out, run_limit_ms))
                break;
        const Stream s = parse_stream(out);
        EXPECT_TRUE(s.header);
        EXPECT_GE(s.parts, wanted_parts);
        EXPECT_EQ(s.error, "");
        child.kill(SIGKILL);
        const fp_test::RunResult r = child.wait(run_limit_ms);
        EXPECT_EQ(r.signal, SIGKILL) << "ended by itself: status " << r.status << "\n" << r.err;
        EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err.substr(0, 2000);
    }
}

// ---- output that cannot be written ----------------------------------------

struct Spawned {
    pid_t pid = -1;
    int err_fd = -1;
};

// Starts the program on the simulated camera with standard output on
// out_fd; `prepare` runs in the child before the program starts.
Spawned spawn_to(int out_fd, const std::vector<std::string>& extra_env, void (*prepare)(long),
                 long arg)
{
    std::vector<std::string> argv = fp_test::command_line(fp_test::build_file("framepusher"), {}, true);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view{*e}.starts_with("LD_PRELOAD="))
            env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    if (!emulated)  // under the emulator the preload goes on its command line
        env.push_back("LD_PRELOAD=" + fp_test::camsim_preload());
    std::vector<char*> argp, envp;
    for (std::string& s : argv)
        argp.push_back(s.data());
    argp.push_back(nullptr);
    for (std::string& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    Spawned s;
    s.err_fd = memfd_create("stderr", MFD_CLOEXEC);
    fflush(nullptr);
    s.pid = fork();
    if (s.pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(s.err_fd, 2);
        prepare(arg);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    return s;
}

struct Ended {
    bool timed_out = false;
    int status = -1;
    int signal = 0;
    std::string err;
};

Ended wait_for(const Spawned& s, int limit_ms)
{
    Ended e;
    int wstatus = 0;
    for (int waited = 0; waitpid(s.pid, &wstatus, WNOHANG) == 0; waited += 10) {
        if (waited >= limit_ms) {
            e.timed_out = true;
            kill(s.pid, SIGKILL);
            waitpid(s.pid, &wstatus, 0);
            break;
        }
        usleep(10'000);
    }
    if (WIFEXITED(wstatus))
        e.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        e.signal = WTERMSIG(wstatus);
    char buf[4096];
    for (ssize_t n, at = 0; (n = pread(s.err_fd, buf, sizeof buf, at)) > 0; at += n)
        e.err.append(buf, static_cast<size_t>(n));
    close(s.err_fd);
    return e;
}

void ignore_sigpipe(long)
{
    signal(SIGPIPE, SIG_IGN);
}

void keep_signals(long) {}

// Standard output that takes nothing (a full disk): the program ends at its
// first part with the fwrite message instead of encoding on.
TEST_F(Faults, OutputThatTakesNothingEndsTheProgramAtTheFirstPart)
{
    const int out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out_fd, 0);
    const Spawned s = spawn_to(out_fd, camera("", "stream"), keep_signals, 0);
    close(out_fd);
    const Ended e = wait_for(s, run_limit_ms);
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
        fs::remove(root_ + "/tmp/framepusher.pid");
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        const Spawned s = spawn_to(pipe_fds[1], camera("", "stream"), ignore_sigpipe, 0);
        close(pipe_fds[1]);
        std::string got;
        char buf[4096];
        while (got.size() < leave_after) {
            const ssize_t n = read(pipe_fds[0], buf, std::min(sizeof buf, leave_after - got.size()));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got.size(), leave_after);
        close(pipe_fds[0]);
        const Ended e = wait_for(s, run_limit_ms);
        ASSERT_FALSE(e.timed_out) << "went on writing to nobody";
        EXPECT_EQ(e.status, 255);
        EXPECT_TRUE(e.err.ends_with(perror_text("fwrite", EPIPE))) << e.err.substr(0, 2000);
        EXPECT_FALSE(lock_left());
    }
}

} // namespace

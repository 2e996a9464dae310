// The program on the simulated camera under what can jam a camera: a viewer
// who stops reading (and one who reads slowly), a device whose reads are
// always short, standard descriptors left closed, and tuning files that are
// a FIFO, a directory, too large or built to be slow to parse. Every case
// ends with its message and status 255 (or streams on, where it must), and
// every wait here has a deadline.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"
#include "support/tuning_bytes.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// A run of the program whose standard output is a pipe that the test reads
// only when it asks, and whose descriptors 1 or 2 may be left closed.
class Program {
public:
    Program(const std::vector<std::string>& env, int closed_fd = -1)
    {
        const std::string program = fp_test::build_file("framepusher");
        const std::vector<std::string> argv = fp_test::command_line(program, {}, true);
        std::vector<std::string> envv;
        for (char** e = environ; *e; ++e)
            if (std::string_view{*e}.substr(0, 11) != "LD_PRELOAD=")
                envv.push_back(*e);
        envv.insert(envv.end(), env.begin(), env.end());
        if (argv.front() == program)  // not emulated: the preload is ours to give
            envv.push_back("LD_PRELOAD=" + fp_test::camsim_preload());
        err_path_ = fs::temp_directory_path() / ("fp_hostile_err_" + std::to_string(getpid()));
        int out[2];
        if (pipe(out) != 0)
            abort();
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out[1], 1);
            dup2(err, 2);
            if (closed_fd >= 0)
                close(closed_fd);
            closefrom(3);
            std::vector<char*> a, e;
            for (const auto& s : argv)
                a.push_back(const_cast<char*>(s.c_str()));
            for (const auto& s : envv)
                e.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            e.push_back(nullptr);
            execve(a[0], a.data(), e.data());
            _exit(127);
        }
        close(out[1]);
        out_fd_ = out[0];
    }
    ~Program()
    {
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_fd_);
        unlink(err_path_.c_str());
    }

    // Reads up to n bytes of standard output, waiting at most timeout_ms.
    std::string read(size_t n, int timeout_ms)
    {
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return {};
        std::string buf(n, '\0');
        const ssize_t got = ::read(out_fd_, buf.data(), n);
        buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return buf;
    }

    // Reads standard output until it holds `marker`; false at the deadline.
    bool read_until(const std::string& marker, std::string& into, int timeout_ms)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (into.find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            const std::string got = read(65536, static_cast<int>(left.count()));
            if (got.empty() && Clock::now() >= deadline)
                return false;
            into += got;
        }
        return true;
    }

    // Waits for the program's end without reading its output; -1 when it still
    // runs at the deadline.
    int wait_exit(int timeout_ms)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            if (Clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string err() const
    {
        std::ifstream in(err_path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string err_path_;
    bool reaped_ = false;
};

// Under the emulator everything runs several times slower.
constexpr int run_deadline_ms = 120'000;

class Hostile : public testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        root_ = fp_test::build_file(std::string{"hostile_run_test.d/"} + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_ + "/tmp");
        fs::create_directories(root_ + "/usr/local");
        fs::copy_file(fp_test::build_file("isp_sc1346.conf"), conf());
    }

    std::string conf() const { return root_ + "/usr/local/isp_sc1346.conf"; }
    std::string log() const { return root_ + "/camsim.log"; }
    bool lock_left() const { return fs::exists(root_ + "/tmp/framepusher.pid"); }

    std::vector<std::string> camera(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> env = {"CAMSIM_ROOT=" + root_, "CAMSIM_WIDTH=320", "CAMSIM_HEIGHT=240",
                                        "QUERY_STRING=", "CAMSIM_LOG=" + log()};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    std::string root_;
};

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The descriptors that the simulated devices were opened on, from the call log.
std::vector<int> device_descriptors(const std::string& log_path)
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

} // namespace

// A viewer who keeps the connection but reads nothing: the pipe fills, the
// program's write hands on nothing, and after the stall limit it ends as when
// a viewer leaves, removing its lock file.
TEST_F(Hostile, AViewerWhoStopsReadingLetsTheCameraGo)
{
    Program p(camera({"CAMSIM_FPS=0"}));
    std::string out;
    ASSERT_TRUE(p.read_until("--ipcamera", out, run_deadline_ms)) << p.err();
    // From here nobody reads.
    EXPECT_EQ(p.wait_exit(run_deadline_ms), 255) << "still holding the camera";
    EXPECT_TRUE(ends_with(p.err(), "fwrite: " + std::string{strerror(ETIMEDOUT)} + "\n")) << p.err();
    EXPECT_FALSE(lock_left());
}

// A viewer who reads a little at a time, with pauses of several seconds in
// which the pipe stays full, is never cut off: every write hands something on
// within the stall limit.
TEST_F(Hostile, ASlowViewerWhoStillReadsIsServed)
{
    Program p(camera({"CAMSIM_FPS=0"}));
    std::string out;
    ASSERT_TRUE(p.read_until("--ipcamera", out, run_deadline_ms)) << p.err();
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(std::chrono::seconds(4));  // the pipe is full meanwhile
        out += p.read(8192, 1000);
        EXPECT_EQ(p.wait_exit(0), -1) << "a slow viewer was cut off after " << i << " pauses: " << p.err();
    }
    EXPECT_GT(out.size(), 5000u);
}

// A capture device whose every read is short never delivers a frame: the
// program ends with its message instead of holding the camera for ever.
TEST_F(Hostile, AlwaysShortReadsEnd)
{
    Program p(camera({"CAMSIM_FPS=0", "CAMSIM_CAPS=read", "CAMSIM_FAIL=read:short"}));
    EXPECT_EQ(p.wait_exit(run_deadline_ms), 255);
    const std::string err = p.err();
    EXPECT_TRUE(ends_with(err, "read: no whole frame in 50 reads\n")) << err.substr(err.size() > 300 ? err.size() - 300 : 0);
    EXPECT_FALSE(lock_left());
}

// With standard output closed there is nobody to stream to: the program ends
// at once, before any device is opened. With standard error closed it
// streams, and no device takes descriptor 2.
TEST_F(Hostile, ClosedStandardDescriptors)
{
    {
        Program p(camera({"CAMSIM_FPS=0"}), 1);
        EXPECT_EQ(p.wait_exit(run_deadline_ms), 255);
        EXPECT_EQ(p.err(), "standard output is closed\n");
        EXPECT_TRUE(device_descriptors(log()).empty());
        EXPECT_FALSE(lock_left());
    }
    fs::remove(log());
    {
        Program p(camera({"CAMSIM_FPS=0"}), 2);
        std::string out;
        EXPECT_TRUE(p.read_until("--ipcamera", out, run_deadline_ms));
        EXPECT_TRUE(out.starts_with("Content-Type: multipart/x-mixed-replace;boundary=ipcamera\r\n"));
        const std::vector<int> fds = device_descriptors(log());
        EXPECT_FALSE(fds.empty());
        for (int fd : fds)
            EXPECT_GT(fd, 2) << "a device took a standard descriptor";
    }
}

// A tuning file that is no tuning file ends the set-up with its message, at
// once, whether it blocks, is huge or is built to be slow to parse.
TEST_F(Hostile, TuningFilesThatAreNone)
{
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
        {"directory", [](const std::string& path) { fs::create_directory(path); }},
        {"200 MB",
         [](const std::string& path) {
             const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate(fd, 200 << 20), 0);
             close(fd);
         }},
        {"1 MiB of chains into one unclosed tail",
         [](const std::string& path) {
             // Block 0 holds 16000 headers of id 0 that all reach the tail of ids 1, 2, ...
             Bytes b;
             const size_t starts = 16000;
             put_u16(&b, 0);
             put_u16(&b, static_cast<uint16_t>(4 * (starts + 1)));
             for (size_t k = 1; k <= starts; ++k) {
                 put_u16(&b, 0);
                 put_u16(&b, static_cast<uint16_t>(4 * (starts + 1 - k)));
             }
             for (size_t i = 1; b.size() + 4 <= (1 << 20); ++i) {
                 put_u16(&b, static_cast<uint16_t>(i));
                 put_u16(&b, 4);
             }
             std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                          static_cast<std::streamsize>(b.size()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(conf());
        c.make(conf());
        Program p(camera({"CAMSIM_FPS=0"}));
        EXPECT_EQ(p.wait_exit(run_deadline_ms), 255);
        EXPECT_EQ(p.err(), "isp_apply_conf_pack failed\n");
        EXPECT_FALSE(lock_left());
    }
}

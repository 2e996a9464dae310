// ctest label: e2e
// framepusher-check on the simulated camera: each fault of a camera is named
// on its own line with what to do, the exit status says whether the program
// will stream, and a viewer who watches is left undisturbed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/files.h"
#include "support/multipart.h"
#include "support/run.h"

namespace {

// Under the emulator the check cannot start a program of the camera's
// architecture (the machine has no binfmt for it), so the C library row is
// for native builds.
const bool cross = std::string(FP_EMULATOR).size() > 0;

std::string check_program()
{
    return fp_test::build_file("tools/framepusher-check");
}

// A camera root that another user may enter (the --user rows).
struct Root : fp_test::CameraRoot {
    Root() : CameraRoot("fp_check") { chmod(path().c_str(), 0755); }
    std::string log_path() const { return file("camsim.log"); }
};

fp_test::RunOptions on_camera(const Root &root, const std::vector<std::string> &env)
{
    fp_test::RunOptions o;
    o.camsim = true;
    o.env = {root.env()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
}

// The camera in use: every line whose look would touch it says busy.
void expect_device_lines_busy(const std::string &out)
{
    for (const char *name :
         {"capture device", "crop", "capture format", "capture set-up", "DMA pool", "ISP device", "speed"})
        EXPECT_NE(out.find(std::string("busy: ") + name + ": a viewer is watching"), std::string::npos) << name;
}

size_t faults_in(const std::string &out)
{
    size_t faults = 0;
    for (size_t at = out.find("FAULT: "); at != std::string::npos; at = out.find("FAULT: ", at + 1))
        ++faults;
    return faults;
}

// A copy of the dynamic program whose loader path names no file: what a
// camera with another C library, or none at that path, makes of it.
std::string program_without_loader(const Root &root)
{
    std::string bytes = fp_test::read_file(fp_test::build_file("framepusher"));
    const size_t at = bytes.find("/ld-linux");
    EXPECT_NE(at, std::string::npos) << "no loader path in the program";
    if (at != std::string::npos)
        bytes[at + 1] = 'X';
    const std::string path = root.file("framepusher-foreign");
    fp_test::write_file(path, bytes);
    chmod(path.c_str(), 0755);
    return path;
}

struct Case {
    const char *name;
    std::vector<std::string> env;   // the camera's settings
    std::vector<std::string> args;  // besides --program
    void (*prepare)(const Root &);  // the camera's files
    int status;
    std::vector<std::string> lines;  // every one of them in the output
    bool needs_root = false;
};

void nothing(const Root &) {}
void no_tuning(const Root &r)
{
    std::filesystem::remove(r.tuning_path());
}
void private_tuning(const Root &r)
{
    chmod(r.tuning_path().c_str(), 0600);
}

TEST(Check, EachFaultOfTheCameraIsNamedWithWhatToDo)
{
    const std::vector<Case> cases = {
        {"all in order",
         {},
         {},
         nothing,
         0,
         {"ok: /tmp: writable\n", "ok: lock: free", "ok: capture device: /dev/video0",
          "ok: crop: default rectangle 1280x720\n", "ok: capture format: YU12 1280x720, planar YUV 4:2:0\n",
          "ok: capture set-up: the program's format and streaming parameters, user-pointer buffers taken; the driver "
          "left as it was\n",
          "ok: DMA pool: 24 MiB allocated, mapped and freed\n",
          "ok: ISP device:", "ok: tuning file: /usr/local/isp_sc1346.conf: pack 0 applies"}},
        {"the driver's format is YUYV",
         {"CAMSIM_PIXELFORMAT=YUYV"},
         {},
         nothing,
         1,
         {"FAULT: capture format: YUYV 1280x720, not planar YUV 4:2:0 (YU12); set it before the first viewer: "
          "framepusher-check --set-format",
          "ok: DMA pool:"}},
        {"no /dev/ion",
         {"CAMSIM_DEVICES=video,isp"},
         {},
         nothing,
         1,
         {"FAULT: DMA pool: cannot open /dev/ion: No such file or directory; is the camera's driver loaded?\n",
          "ok: capture format: YU12"}},
        {"no ISP device",
         {"CAMSIM_DEVICES=video,ion"},
         {},
         nothing,
         1,
         {"FAULT: ISP device: cannot open /dev/isp_char: No such file or directory"}},
        {"no tuning file",
         {},
         {},
         no_tuning,
         1,
         {"FAULT: tuning file: /usr/local/isp_sc1346.conf: not applied: No such file or directory; the program would "
          "end with \"isp_apply_conf_pack failed\""}},
        {"a tuning file the web server's user may not read",
         {},
         {"--user", "nobody"},
         private_tuning,
         1,
         {"ok: tuning file:", "ok: user nobody: may open /dev/video0\n", "ok: user nobody: may open /dev/ion\n",
          "FAULT: user nobody: may not read /usr/local/isp_sc1346.conf: Permission denied; make the file readable "
          "for nobody\n"},
         true},
        // Found in review: only the current format was looked at, and the
        // check said "will stream" where the program ends at its set-up or
        // first frame. The program's own requests now decide it.
        {"a driver that takes no user-pointer buffers",
         {"CAMSIM_FAIL=VIDIOC_REQBUFS:EINVAL"},
         {},
         nothing,
         1,
         {"ok: capture format: YU12 1280x720, planar YUV 4:2:0\n",
          "FAULT: capture set-up: VIDIOC_REQBUFS: Invalid argument for user-pointer buffers; the program streams with "
          "user-pointer buffers only, and would end with \"VIDIOC_REQBUFS: Invalid argument\" at its first frame\n"}},
        {"a driver that refuses the program's format request",
         {"CAMSIM_FAIL=VIDIOC_S_FMT:EINVAL"},
         {},
         nothing,
         1,
         {"FAULT: capture set-up: VIDIOC_S_FMT: Invalid argument for the program's format (the current one, "
          "interlaced); the program would end with \"could not initialize v4l interface\"\n"}},
        {"a driver that refuses the program's streaming parameters",
         {"CAMSIM_FAIL=VIDIOC_S_PARM:EINVAL"},
         {},
         nothing,
         1,
         {"FAULT: capture set-up: S_PARM: Invalid argument; the driver refuses the program's streaming parameters"}},
        {"a device read from needs no user-pointer buffers",
         {"CAMSIM_CAPS=both", "CAMSIM_FAIL=VIDIOC_REQBUFS:EINVAL"},
         {},
         nothing,
         0,
         {"ok: capture set-up: the program's format and streaming parameters taken; the driver left as it was\n"}},
        // Found in review: the check said "ok" where the program ends at its
        // first frame with "ran out of DMA mem": four page-rounded frames of
        // a 5 MP sensor do not fit the 24 MiB pool. Read from, it needs none.
        {"a 5 MP sensor streamed from",
         {"CAMSIM_WIDTH=2592", "CAMSIM_HEIGHT=1944"},
         {},
         nothing,
         1,
         {"FAULT: capture set-up: a frame of 2592x1944 is 7558272 bytes; its 4 streaming buffers need 28.8 MiB, more "
          "than the 24 MiB DMA pool, and the program would end with \"ran out of DMA mem\" at its first frame; set a "
          "smaller capture size (frames of up to 6291456 bytes fit), or the driver's read I/O where it offers one\n"}},
        {"a 5 MP sensor read from",
         {"CAMSIM_WIDTH=2592", "CAMSIM_HEIGHT=1944", "CAMSIM_CAPS=both"},
         {},
         nothing,
         0,
         {"ok: capture set-up: the program's format and streaming parameters taken; the driver left as it was\n"}},
        // Found in review: a sensor slower than the program's bound on a wait
        // for a frame never streams; the check now says where the program
        // gives up, and what it waits for a sensor slower than the floor.
        {"a sensor at 0.2 frames per second",
         {"CAMSIM_FRAME_MS=5000"},
         {},
         nothing,
         0,
         {"ok: capture set-up: the program's format and streaming parameters, user-pointer buffers taken; a frame "
          "every 5 s: the program waits up to 10 s for one (14 s for the first); the driver left as it was\n",
          "the sensor gives 0.2; both sizes keep up"}},
        {"a sensor slower than the program waits for",
         {"CAMSIM_FRAME_MS=150000"},
         {},
         nothing,
         1,
         {"FAULT: capture set-up: the sensor gives a frame every 150 s; the program waits at most 120 s for one and "
          "would end with \"VIDIOC_DQBUF: no answer from the camera in 120 s\"; set a shorter exposure or a higher "
          "frame rate\n"}},
        // Found in review: "the driver left as it was" where the driver does
        // not report its streaming parameters, which the check therefore
        // could not set back.
        {"a driver that does not report its streaming parameters",
         {"CAMSIM_FAIL=VIDIOC_G_PARM:EINVAL"},
         {},
         nothing,
         0,
         {"ok: capture set-up: the program's format and streaming parameters, user-pointer buffers taken; the driver "
          "set back as it was, but the program's streaming parameters stay (the driver does not report its own: "
          "VIDIOC_G_PARM: Invalid argument)\n"}},
        // Found by reading: the set-up's request carried the format read
        // before the crop, where the program reads it after (a driver whose
        // crop changes the size answers the two differently). Here only the
        // read before the crop fails: the set-up is still judged, on the
        // format read after it.
        {"a format read only after the crop",
         {"CAMSIM_FAIL=VIDIOC_G_FMT:EIO@1"},
         {},
         nothing,
         0,
         {"ok: capture format: YU12 1280x720, planar YUV 4:2:0\n",
          "ok: capture set-up: the program's format and streaming parameters, user-pointer buffers taken; the driver "
          "set back as it was, but the program's format stays (the driver does not report its own: VIDIOC_G_FMT: "
          "Input/output error)\n"}},
        // Found in review: "neither size keeps up" where nothing was measured.
        {"a sensor too large for the check to measure",
         {"CAMSIM_WIDTH=8192", "CAMSIM_HEIGHT=8192", "CAMSIM_CAPS=read"},
         {},
         nothing,
         0,
         {"ok: speed: full size 8192x8192: not measured on this camera, the sensor gives 25; half size 4096x4096: not "
          "measured either, so whether a size keeps up is not known (a 8192x8192 frame is more than the 64 MiB the "
          "check measures in)\n"}},
        {"a user who does not exist",
         {},
         {"--user", "no-such-user-here"},
         nothing,
         1,
         {"FAULT: user no-such-user-here: no such user in /etc/passwd\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0)
            continue;
        Root root;
        c.prepare(root);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--program", cross ? root.file("none") : fp_test::build_file("framepusher")});
        const fp_test::RunResult r = fp_test::run(check_program(), args, on_camera(root, c.env));
        EXPECT_TRUE(r.exited(c.status)) << r.out << r.err_tail();
        for (const std::string &line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\n" << r.out;
        // Exactly the faults named, no more.
        size_t named = 0;
        for (const std::string &line : c.lines)
            named += line.rfind("FAULT: ", 0) == 0;
        EXPECT_EQ(faults_in(r.out), named) << r.out;
        EXPECT_FALSE(root.lock_left()) << "the check leaves no lock file";
    }
}

// The web server's user, for checks and viewers run as another user than
// root: -1 where there is none to become.
struct User {
    int uid = -1;
    int gid = -1;
};

User nobody()
{
    const passwd *p = getpwnam("nobody");
    if (geteuid() != 0 || p == nullptr)
        return {};
    return {static_cast<int>(p->pw_uid), static_cast<int>(p->pw_gid)};
}

// A camera root whose /tmp is sticky, as a camera's is: only a file's owner
// (or root) may remove it.
struct StickyRoot : Root {
    StickyRoot() { chmod(file("tmp").c_str(), 01777); }
};

fp_test::RunOptions as_user(fp_test::RunOptions o, const User &u)
{
    o.uid = u.uid;
    o.gid = u.gid;
    return o;
}

// Found by review: the check held the program's lock for its whole speed
// line (a second or more) and handled no signal, so Ctrl-C, a hang-up, an
// alarm or the reader of its output gone (framepusher-check | head) left
// root's lock file, 0644 in the sticky /tmp, and every viewer of the web
// server's user was refused until a reboot. Each of them now gives the lock
// back, and the check still ends by that signal; a SIGKILL, which nothing
// catches, leaves a file that a viewer of another user takes over.
TEST(Check, NoSignalDuringTheSpeedLineLeavesALockThatRefusesAViewer)
{
    struct SignalCase {
        const char *name;
        int sig;
        bool reader_gone;  // the signal comes from closing the check's output
        bool left;
    };
    const SignalCase cases[] = {
        {"Ctrl-C", SIGINT, false, false},    {"Ctrl-\\", SIGQUIT, false, false},
        {"kill", SIGTERM, false, false},     {"a dropped ssh session", SIGHUP, false, false},
        {"an alarm", SIGALRM, false, false}, {"the reader of its output gone", SIGPIPE, true, false},
        {"kill -9", SIGKILL, false, true},
    };
    const User web_user = nobody();
    for (const SignalCase &c : cases) {
        SCOPED_TRACE(c.name);
        StickyRoot root;
        fp_test::RunOptions o = on_camera(root, {});
        o.default_signals = {SIGINT, SIGQUIT};
        fp_test::Child check(check_program(), {"--program", root.file("none")}, o);
        // The line before the speed line: from here the check measures, for
        // a second or more, with the lock held.
        std::string out;
        ASSERT_TRUE(check.read_until("no program at " + root.file("none") + " to try\n", out));
        ASSERT_TRUE(root.lock_left()) << "the check measures without the lock\n" << out;
        if (c.reader_gone)
            check.close_output();
        else
            check.kill(c.sig);
        const fp_test::RunResult r = check.wait();
        EXPECT_EQ(r.signal, c.sig) << "status " << r.status << "\n" << out << r.out << r.err_tail();
        EXPECT_EQ(root.lock_left(), c.left);
        if (!c.left || web_user.uid < 0)
            continue;
        fp_test::Child viewer(fp_test::build_file("framepusher"), {}, as_user(on_camera(root, {}), web_user));
        fp_test::PartReader stream(viewer);
        ASSERT_TRUE(stream.header()) << stream.error() << viewer.err();
        EXPECT_TRUE(stream.next()) << stream.error();
    }
}

// Found by review: a stale lock of root's in the sticky /tmp. Run as the web
// server's user, the check could not clear it, gave up its own try and called
// the camera in use ("a viewer is watching", status 3) though no viewer could
// ever start; run as root with --user, it removed the file itself and then
// said that the user could not clear it (status 1), so install.sh stopped
// over a fault that no longer existed.
TEST(Check, AStaleLockOfRootsIsClearedOrNamedWithWhoMayRemoveIt)
{
    const User web_user = nobody();
    if (web_user.uid < 0)
        GTEST_SKIP() << "needs root and the user nobody";
    const std::string runner = "nobody (user " + std::to_string(web_user.uid) + ")";
    enum class After { gone, as_it_was, taken_over };
    struct StaleCase {
        const char *name;
        bool as_web_user;
        mode_t mode;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
        After after;
    };
    const StaleCase cases[] = {
        {"the check run as root, for the web server's user",
         false,
         0644,
         {"--user", "nobody"},
         0,
         {"ok: lock: free: the check cleared the lock file of a viewer gone (process 999999)\n",
          "ok: user nobody: may read /usr/local/isp_sc1346.conf\n"},
         After::gone},
        {"the check run as the web server's user, the file root's alone to write",
         true,
         0644,
         {},
         1,
         {"FAULT: lock: /tmp/framepusher.pid, the lock file of a viewer gone (process 999999), belongs to root (user "
          "0), in a sticky /tmp: " +
              runner +
              ", who runs this check, may neither remove it nor take it over, so each viewer run as this user waits "
              "and ends with \"couldn't obtain lock\"; remove it as root (rm /tmp/framepusher.pid)\n",
          "ok: capture device: /dev/video0"},
         After::as_it_was},
        // It stands after the check, which says whether another user may take it over.
        {"the check run as the web server's user, the file every user's to write",
         true,
         0666,
         {"--user", "www-data"},
         0,
         {"ok: lock: free: the lock file of a viewer gone (process 999999) belongs to root (user 0): the check took it "
          "over, and so does every viewer who may write it\n",
          "ok: user www-data: may clear the stale lock file /tmp/framepusher.pid\n"},
         After::taken_over},
    };
    for (const StaleCase &c : cases) {
        SCOPED_TRACE(c.name);
        StickyRoot root;
        fp_test::write_file(root.lock_path(), "999999");
        chmod(root.lock_path().c_str(), c.mode);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--program", root.file("none")});
        const fp_test::RunOptions o = on_camera(root, {});
        const fp_test::RunResult r = fp_test::run(check_program(), args, c.as_web_user ? as_user(o, web_user) : o);
        EXPECT_TRUE(r.exited(c.status)) << r.out << r.err_tail();
        for (const std::string &line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\n" << r.out;
        EXPECT_EQ(r.out.find("busy: "), std::string::npos) << "no viewer watches\n" << r.out;
        EXPECT_EQ(faults_in(r.out), c.status == 1 ? 1u : 0u) << r.out;
        const std::string left = fp_test::read_file(root.lock_path());
        switch (c.after) {
        case After::gone: EXPECT_FALSE(root.lock_left()); break;
        case After::as_it_was: EXPECT_EQ(left, "999999"); break;
        case After::taken_over:
            EXPECT_TRUE(root.lock_left());
            EXPECT_NE(left, "999999") << "not taken over";
            break;
        }
    }
}

TEST(Check, SaysWhetherThisCLibraryRunsTheDynamicProgram)
{
    if (cross)
        GTEST_SKIP() << "the emulator cannot start the camera's programs from the check";
    Root root;
    const fp_test::RunResult ok =
        fp_test::run(check_program(), {"--program", fp_test::build_file("framepusher")}, on_camera(root, {}));
    EXPECT_NE(ok.out.find("ok: C library: the loader /"), std::string::npos) << ok.out;
    EXPECT_TRUE(ok.exited(0)) << ok.out;

    const fp_test::RunResult foreign =
        fp_test::run(check_program(), {"--program", program_without_loader(root)}, on_camera(root, {}));
    EXPECT_NE(foreign.out.find("FAULT: C library: "), std::string::npos) << foreign.out;
    EXPECT_NE(
        foreign.out.find(
            "which this camera has not (its C library is another); take the release tarball's framepusher instead"),
        std::string::npos)
        << foreign.out;
    EXPECT_TRUE(foreign.exited(1)) << foreign.out;

    // A program without a loader (static, or a script) is never started to
    // find out.
    const std::string marker = root.file("started");
    const std::string script = root.file("framepusher-script");
    fp_test::write_file(script, "#!/bin/sh\ntouch " + marker + "\n");
    chmod(script.c_str(), 0755);
    const fp_test::RunResult plain = fp_test::run(check_program(), {"--program", script}, on_camera(root, {}));
    EXPECT_NE(plain.out.find("skip: C library: " + script + " is no dynamic program"), std::string::npos) << plain.out;
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A viewer watches: the check must not take the camera from under it, nor
// open a device; it names the viewer and checks the rest.
TEST(Check, AViewerWhoWatchesIsLeftAlone)
{
    Root root;
    fp_test::RunOptions viewer_options = on_camera(root, {"CAMSIM_FPS=50"});
    fp_test::Child viewer(fp_test::build_file("framepusher"), {}, viewer_options);
    fp_test::PartReader stream(viewer);
    ASSERT_TRUE(stream.header()) << stream.error();
    ASSERT_TRUE(stream.next()) << stream.error();

    const std::string log = root.file("check.log");
    const fp_test::RunResult r = fp_test::run(check_program(), {"--set-format", "--program", root.file("none")},
                                              on_camera(root, {"CAMSIM_LOG=" + log}));
    EXPECT_TRUE(r.exited(1)) << "--set-format cannot be done while a viewer watches\n" << r.out << r.err_tail();
    // The holder by its id and its name (under the emulator, the emulator's).
    const std::string holder = "busy: lock: /tmp/framepusher.pid is held by process " + std::to_string(viewer.pid()) +
                               (cross ? " (" : " (framepusher): a viewer is watching\n");
    EXPECT_NE(r.out.find(holder), std::string::npos) << r.out;
    expect_device_lines_busy(r.out);
    EXPECT_NE(r.out.find("FAULT: capture format: not set while a viewer watches"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ok: tuning file:"), std::string::npos) << r.out;
    EXPECT_EQ(fp_test::read_file(log), "") << "the check touched a device";

    // Without --set-format the rest is in order: status 3, the camera in use.
    const fp_test::RunResult busy =
        fp_test::run(check_program(), {"--program", root.file("none")}, on_camera(root, {}));
    EXPECT_TRUE(busy.exited(3)) << busy.out;

    // The stream goes on: whole pictures keep coming.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(stream.next()) << stream.error();
    EXPECT_TRUE(viewer.running());
}

TEST(Check, NamesTheProcessorAndMeasuresEachSizeBesideTheSensor)
{
    struct SpeedCase {
        const char *name;
        std::vector<std::string> env;
        std::vector<std::string> lines;
    };
    const SpeedCase cases[] = {
        {"the capture size and the sensor's rate from the driver",
         {"CAMSIM_WIDTH=640", "CAMSIM_HEIGHT=360", "CAMSIM_FPS=25"},
         {"ok: speed: full size 640x360: about ", " pictures/s on this camera, the sensor gives 25; ",
          "320x180: about "}},
        {"a driver that says no frame rate",
         {"CAMSIM_WIDTH=320", "CAMSIM_HEIGHT=240", "CAMSIM_FPS=0"},
         {"ok: speed: full size 320x240: about ", "half size 160x120: about ",
          " (the driver does not say its frame rate)\n"}},
        {"no capture device",
         {"CAMSIM_DEVICES=ion,isp"},
         {"ok: speed: full size 1280x720 (the capture device does not say its size): about "}},
    };
    for (const SpeedCase &c : cases) {
        SCOPED_TRACE(c.name);
        Root root;
        const fp_test::RunResult r =
            fp_test::run(check_program(), {"--program", root.file("none")}, on_camera(root, c.env));
        EXPECT_EQ(r.out.rfind("ok: processor: ", 0), 0u) << "the first line names the core\n" << r.out;
        for (const std::string &line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\n" << r.out;
        // A figure, not a statement: the line is information, never a fault.
        EXPECT_EQ(r.out.find("FAULT: speed"), std::string::npos) << r.out;
    }
}

// Found in review: the check saw the lock free, then waited for it with the
// program's own get_lock, which ends the process with status 255 when a
// viewer takes the lock in between; the check documents no such status. Here
// the moment is held open: a process keeps a flock on a stale lock file, so
// the check's look finds no holder, but its own try cannot have the file.
// The camera is in use after all: busy, status 3, no device touched.
TEST(Check, ALockTakenAfterTheLookIsReportedBusy)
{
    Root root;
    fp_test::write_file(root.lock_path(), "999999");
    const int fd = open(root.lock_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    const std::string log = root.file("check.log");
    const fp_test::RunResult r =
        fp_test::run(check_program(), {"--program", root.file("none")}, on_camera(root, {"CAMSIM_LOG=" + log}));
    close(fd);
    EXPECT_TRUE(r.exited(3)) << "status " << r.status << "\n" << r.out << r.err_tail();
    EXPECT_NE(r.out.find("busy: lock: /tmp/framepusher.pid was taken as the check began: a viewer is watching\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("ok: lock:"), std::string::npos) << r.out;
    expect_device_lines_busy(r.out);
    EXPECT_EQ(fp_test::read_file(log), "") << "the check touched a device";
}

TEST(Check, SetFormatAsksTheDriverForPlanarYuvAtItsSize)
{
    Root root;
    const std::string log = root.file("camsim.log");
    const fp_test::RunResult r = fp_test::run(check_program(), {"--set-format", "--program", root.file("none")},
                                              on_camera(root, {"CAMSIM_LOG=" + log}));
    EXPECT_NE(r.out.find("ok: capture format: set to YU12 1280x720 (was YU12)\n"), std::string::npos) << r.out;
    EXPECT_NE(fp_test::read_file(log).find("VIDIOC_S_FMT"), std::string::npos);
    // It runs at every boot, before the web server: no seconds of measuring.
    EXPECT_NE(r.out.find("skip: speed: not measured with --set-format\n"), std::string::npos) << r.out;
    // A driver that keeps its own layout is named.
    const fp_test::RunResult kept = fp_test::run(check_program(), {"--set-format", "--program", root.file("none")},
                                                 on_camera(root, {"CAMSIM_PIXELFORMAT=YUYV"}));
    EXPECT_NE(kept.out.find("FAULT: capture format: the driver kept YUYV when asked for YU12"), std::string::npos)
        << kept.out;
    EXPECT_TRUE(kept.exited(1));
}

}  // namespace

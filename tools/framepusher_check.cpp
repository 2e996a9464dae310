// framepusher-check: will framepusher stream on this camera? One line per
// requirement, "ok: ", "FAULT: " (what is wrong and what to do), "busy: "
// (left alone while a viewer watches) or "skip: ", each followed by the
// requirement's name and a colon.
//
//   framepusher-check [--user NAME] [--set-format] [--program FILE]
//   framepusher-check --password-hash       (busybox httpd's hash of the line on standard input)
//
// Exit status 0 when the program will stream, 1 when something is wrong, 3
// when a viewer holds the camera and the rest is in order, 2 on a bad
// command line.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "check_devices.h"
#include "check_lock.h"
#include "check_speed.h"
#include "check_system.h"
#include "tuning_probe.h"

namespace {

constexpr const char usage_text[] =
    "usage: framepusher-check [--user NAME] [--set-format] [--program FILE]\n"
    "       framepusher-check --password-hash\n";

constexpr const char help_text[] =
    "Says, one line per requirement, whether framepusher will stream on this\n"
    "camera: the capture device (capabilities, crop, current format planar YUV\n"
    "4:2:0, the program's own format and streaming requests and user-pointer\n"
    "buffers, then the driver set back as it was where it reports that), the DMA\n"
    "pool (24 MiB allocated, mapped and freed), the ISP device,\n"
    "the tuning file /usr/local/isp_sc1346.conf, a writable /tmp and who holds\n"
    "the lock, and whether this C library runs the dynamic program. Each line\n"
    "begins with ok, FAULT (then what to do), busy or skip.\n"
    "It also names the processor (architecture, NEON or not) and measures, for\n"
    "about a second at each size, how many pictures per second this camera\n"
    "compresses at the capture size and at half of it, beside the sensor's\n"
    "frame rate: whether each size keeps up.\n"
    "While a viewer watches (the lock is held by a live process) the devices\n"
    "are left alone and their lines say busy.\n"
    "\n"
    "  --user NAME      also whether NAME (the web server's user) may open the\n"
    "                   three devices and read the tuning file\n"
    "  --set-format     first make YU12 the capture driver's format at its\n"
    "                   current size (what v4l2-ctl --set-fmt-video=pixelformat=YU12 does);\n"
    "                   the speed is then not measured\n"
    "  --program FILE   the dynamic program to try with this C library\n"
    "                   (default: framepusher beside this program)\n"
    "  --password-hash  reads a password from standard input and writes the\n"
    "                   hash busybox httpd takes in /cgi-bin:USER:HASH lines\n"
    "\n"
    "Exit status: 0 the program will stream; 1 something is wrong; 3 a viewer\n"
    "holds the camera and everything else is in order; 2 a bad command line.\n";

constexpr int lock_wait_ms = 2000;

// A null user means no look at a user's rights, and an empty program makes main fill in the
// default. user points into argv, which lasts as long as the process.
struct Options {
    const char *user = nullptr;
    bool set_format = false;
    bool password_hash = false;
    std::string program;
};

int usage_error(const std::string &what)
{
    fprintf(stderr, "framepusher-check: %s\n%s", what.c_str(), usage_text);
    return 2;
}

// Set by say and never cleared; run_checks turns it into the exit status. A fault printed by other
// means than say would not count.
bool faulted = false;

void say(const check::Line &l)
{
    // Indexed by check::Mark, so the order must match the enum; a new mark needs its word here at
    // the same place.
    static constexpr const char *marks[] = {"ok", "FAULT", "busy", "skip"};
    printf("%s: %s: %s\n", marks[static_cast<int>(l.mark)], l.name.c_str(), l.text.c_str());
    // Flushed line by line, so that earlier results are visible while a slow look, such as the
    // loader's with its 10 s limit, is still running.
    fflush(stdout);
    faulted = faulted || l.mark == check::Mark::fault;
}

// Returns -1 when the command line is good, else the exit status.
int parse(int argc, char **argv, Options *o)
{
    // Options are taken from left to right, and help or a bad option ends the reading at once, so
    // what follows is not examined.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            fputs(help_text, stdout);
            return 0;
        }
        if (a == "--set-format") {
            o->set_format = true;
        } else if (a == "--password-hash") {
            // An option that needs a value but stands last fails the i + 1 test and falls to the
            // error branch: a final "--user" is reported as incomplete.
            o->password_hash = true;
        } else if ((a == "--user" || a == "--program") && i + 1 < argc) {
            if (a == "--user")
                o->user = argv[++i];
            else
                o->program = argv[++i];
        } else {
            return usage_error("unknown or incomplete option '" + a + "'");
        }
    }
    return -1;
}

// Runs whether or not a viewer is watching, unlike the device looks. The verdict's line serves
// both outcomes, as the reason for a fault or the description of a file that applies; warnings are
// added to the text but leave the mark at ok.
void look_at_tuning()
{
    tuning_probe::Verdict v = tuning_probe::check(check::tuning_path, 0);
    if (!v.applies) {
        say({check::Mark::fault, "tuning file",
             std::string(check::tuning_path) + ": " + v.line +
                 "; the program would end with \"isp_apply_conf_pack failed\" (isptune check shows why; the "
                 "release's default file is isp_sc1346.conf, for a camera that has none)"});
        return;
    }
    std::string text = std::string(check::tuning_path) + ": " + v.line;
    for (const std::string &w : v.warnings)
        text += " (warning: " + w + ")";
    say({check::Mark::ok, "tuning file", text});
}

void look_at_devices(const Options &o)
{
    // Done before the looks, so that the capture format line reports the format as it now stands.
    if (o.set_format)
        say(check::set_planar_format());
    check::look_at_capture(say);
    say(check::look_at_dma_pool());
    say(check::look_at_isp());
}

void leave_devices(const Options &o, const std::string &holder)
{
    const std::string why = "a viewer is watching (" + holder + "); not opened, so the stream goes on";
    if (o.set_format)
        say({check::Mark::fault, "capture format",
             "not set while a viewer watches; run it again when the camera is free"});
    for (const char *name : {"capture device", "crop", "capture format", "capture set-up", "DMA pool", "ISP device"})
        say({check::Mark::busy, name, why});
}

// Takes the directory of the running program, so the default does not depend on the current
// directory: /usr/bin/framepusher-check gives /usr/bin/framepusher. If /proc gives no answer
// argv[0] is used, and a name without a slash yields ./framepusher.
std::string default_program(const char *argv0)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink adds no ending NUL, so the string is built from the returned length.
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv0);
    size_t slash = dir.rfind('/');
    return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/framepusher";
}

// A viewer who took the lock after the look found it free, and still holds
// it when the check's own try gives up: the camera is in use after all.
check::LockState taken_meanwhile()
{
    check::LockState again = check::look_at_lock(true);
    if (again.held)
        return again;
    again.held = true;
    again.can_take = false;
    again.holder = "a process that took it as the check began";
    again.line = {check::Mark::busy, "lock",
                  std::string(check::lock_path) + " was taken as the check began: a viewer is watching"};
    return again;
}

int run_checks(const Options &o)
{
    say(check::look_at_core());
    const check::Line tmp = check::look_at_tmp();
    say(tmp);
    check::LockState lock = check::look_at_lock(tmp.mark == check::Mark::ok);
    // Held for the look, so that no viewer starts on the devices meanwhile
    // (one who comes waits, as for another viewer).
    if (!lock.held && lock.can_take) {
        if (check::take_lock(lock_wait_ms))
            check::lock_taken(lock);
        else
            lock = taken_meanwhile();
    }
    say(lock.line);
    if (lock.held)
        leave_devices(o, lock.holder);
    else
        look_at_devices(o);
    look_at_tuning();
    say(check::look_at_c_library(o.program));
    if (o.user != nullptr) {
        for (const check::Line &l : check::look_at_user(o.user, lock.held))
            say(l);
        // A stale file that the check took over, or could not clear, stands.
        if (lock.stale)
            say(check::stale_lock_for_user(o.user, lock.file));
    }
    // Last, with the lock still held: no viewer's stream takes the processor
    // from the measurement (one who comes waits its second or two, as for
    // another viewer). Not while a viewer watches, whose stream would lose the
    // processor to it; not with --set-format, which runs at every boot before
    // the web server starts.
    if (lock.held)
        say({check::Mark::busy, "speed",
             "a viewer is watching (" + lock.holder + "); not measured, so the stream goes on"});
    else if (o.set_format)
        say({check::Mark::skip, "speed", "not measured with --set-format"});
    else
        say(check::measure_speed());
    if (faulted)
        return 1;
    return lock.held ? 3 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    // Zero counts as final too: after --help the program must end here without touching the
    // camera.
    if (int status = parse(argc, argv, &o); status >= 0)
        return status;
    // Handled before the looks, so hashing a password opens no device and takes no lock, whatever
    // other options were given.
    if (o.password_hash)
        return check::password_hash_command();
    if (o.program.empty())
        o.program = default_program(argv[0]);
    return run_checks(o);
}

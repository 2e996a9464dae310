// The check holds the lock for a few seconds, so that no viewer starts on
// the devices it looks at nor takes the processor from its measurement. A
// signal in that window (Ctrl-C, a dropped ssh session, the reader of its
// output gone, an alarm) must not leave a lock file behind: root's, in the
// sticky /tmp, would refuse every viewer of the web server's user.
#include "check_lock.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "check_devices.h"
#include "lockfile.h"

namespace check {

namespace {

// Every signal whose default action ends the process, the real-time ones
// besides (their range is the C library's).
constexpr int ending_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
};

template <typename F>
void each_ending_signal(F f)
{
    for (const int sig : ending_signals)
        f(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        f(sig);
}

sigset_t ending_set()
{
    sigset_t set;
    sigemptyset(&set);
    each_ending_signal([&set](int sig) { sigaddset(&set, sig); });
    return set;
}

// Gives the lock back, then ends the check by the signal's own default
// action, so that whoever started it sees the signal in its status.
extern "C" void give_back_and_end(int sig)
{
    release_lock();
    signal(sig, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// Only where the signal has its default action: one the check was started
// with ignored (nohup, a background job's SIGINT) stays ignored, and a
// sanitizer's runtime keeps the handlers it reports faults with.
void arm()
{
    struct sigaction act {};
    act.sa_handler = give_back_and_end;
    act.sa_mask = ending_set();  // no other handler runs in between
    each_ending_signal([&act](int sig) {
        struct sigaction before {};
        if (sigaction(sig, nullptr, &before) == 0 && !(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_DFL)
            sigaction(sig, &act, nullptr);
    });
}

}  // namespace

bool take_lock(int wait_ms)
{
    arm();
    // A signal between the lock file's creation and the moment the lock
    // knows it as its own would find nothing to give back: signals wait
    // for the attempt to end.
    const sigset_t ending = ending_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &ending, &before);
    // Every user may write the check's lock file, and so take over what a
    // kill of the check leaves: a file that only root may write, in the
    // sticky /tmp, would refuse every viewer of another user.
    const mode_t umask_before = umask(0);
    const bool taken = try_lock(lock_path, wait_ms);
    umask(umask_before);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return taken;
}

}  // namespace check

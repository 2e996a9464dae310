// ctest label: unit
// The single-instance lock against what a local user, a file system or a
// clock can leave in its way: every wait ends by the deadline with the lock
// message or with the lock taken, nothing at the path that is not a lock file
// is touched, and no attempt goes round without its 100 ms step. The file
// system's flock, unlink, the wall clock and the lock's sleeps are reached
// through the linker's --wrap (see CMakeLists.txt).

#include "lockfile.h"

#include "lock_crowd.h"
#include "support/files.h"
#include "support/run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

extern "C" {
int __real_flock(int fd, int op);
int __real_unlink(const char *path);
int __real_gettimeofday(struct timeval *tv, void *tz);
int __real_clock_gettime(clockid_t clock, struct timespec *ts);
int __real_usleep(useconds_t us);
int __wrap_flock(int fd, int op);
int __wrap_unlink(const char *path);
int __wrap_gettimeofday(struct timeval *tv, void *tz);
int __wrap_clock_gettime(clockid_t clock, struct timespec *ts);
int __wrap_usleep(useconds_t us);
}

namespace {

// Shared with the children that the death tests fork.
struct Seams {
    int flock_errno;             // 0: the real flock
    bool flock_fails_read_only;  // flock_errno only on descriptors open for reading only
    int unlink_errno;            // 0: the real unlink
    long wall_clock_back_s;
    long wall_step_s;  // the wall clock jumps by this (back: negative) at the first sleep
    int unlinks;       // calls, for the absence of spinning
    int sleeps;        // usleep calls
    // A creator's flock of its own fresh file (the only one open for
    // writing only) finds it busy, as if a waiter were always looking.
    bool own_flock_busy;
    // The next creator stops itself between its create and its flock.
    bool stop_before_own_flock;
    // Every unlink checks that a flock on the file is held, by the caller.
    bool check_unlink_under_flock;
    int unlinks_without_flock;
    int holding;  // processes that returned from get_lock and hold now
    int most_holding;
    // A kernel with a coarse tick: a sleep shorter than this lasts this long
    // on the monotonic clock.
    long coarse_tick_us;
    long long monotonic_skew_ns;
    int own_flock_tries;  // LOCK_EX on a descriptor open for writing only
};

Seams *seams = [] {
    void *p = mmap(nullptr, sizeof(Seams), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (p) Seams{};
}();

}  // namespace

namespace {

int access_mode(int fd)
{
    return fcntl(fd, F_GETFL) & O_ACCMODE;
}

// Whether somebody holds a flock on the file at path (a fresh open file
// description conflicts even with this process's own).
bool flock_held_on(const char *path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return true;  // nothing this check can judge
    const bool held = __real_flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

long wall_shift_s()
{
    return -seams->wall_clock_back_s + (seams->sleeps > 0 ? seams->wall_step_s : 0);
}

}  // namespace

extern "C" int __wrap_flock(int fd, int op)
{
    if (seams->flock_errno != 0 && (!seams->flock_fails_read_only || access_mode(fd) == O_RDONLY)) {
        errno = seams->flock_errno;
        return -1;
    }
    if (access_mode(fd) == O_WRONLY && (op & LOCK_EX) != 0) {
        seams->own_flock_tries++;
        if (seams->stop_before_own_flock) {
            seams->stop_before_own_flock = false;
            raise(SIGSTOP);
        }
        if (seams->own_flock_busy) {
            errno = EWOULDBLOCK;
            return -1;
        }
    }
    return __real_flock(fd, op);
}

extern "C" int __wrap_unlink(const char *path)
{
    seams->unlinks++;
    if (seams->check_unlink_under_flock && !flock_held_on(path))
        seams->unlinks_without_flock++;
    if (seams->unlink_errno != 0) {
        errno = seams->unlink_errno;
        return -1;
    }
    return __real_unlink(path);
}

extern "C" int __wrap_gettimeofday(struct timeval *tv, void *tz)
{
    const int rc = __real_gettimeofday(tv, tz);
    tv->tv_sec += wall_shift_s();
    return rc;
}

extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec *ts)
{
    const int rc = __real_clock_gettime(clock, ts);
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)
        ts->tv_sec += wall_shift_s();
    if (clock == CLOCK_MONOTONIC && seams->monotonic_skew_ns != 0) {
        const long long ns = ts->tv_nsec + seams->monotonic_skew_ns;
        ts->tv_sec += static_cast<time_t>(ns / 1'000'000'000);
        ts->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    return rc;
}

extern "C" int __wrap_usleep(useconds_t us)
{
    seams->sleeps++;
    if (static_cast<long>(us) < seams->coarse_tick_us)
        seams->monotonic_skew_ns += (seams->coarse_tick_us - static_cast<long>(us)) * 1000LL;
    return __real_usleep(us);
}

namespace {

using fp_test::read_file;
using fp_test::write_file;

std::string refusal(const std::string &path)
{
    return "^couldn't obtain lock '" + path + "'\n$";
}

// What stands at a path: its type and, for a regular file, its bytes.
std::string what_is_at(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "nothing";
    if (S_ISLNK(st.st_mode))
        return "link";
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    if (S_ISDIR(st.st_mode))
        return "directory";
    return "file:" + read_file(path);
}

// In a forked child: an attempt that blocks is ended by the alarm, which fails
// the expected exit status instead of hanging the test.
void take_with_deadline(const std::string &path, int timeout_ms)
{
    alarm(20);
    get_lock(path.c_str(), timeout_ms);
    exit(read_file(path) == std::to_string(getpid()) ? 0 : 2);
}

class LockHostile : public testing::Test {
protected:
    void SetUp() override { *seams = Seams{}; }
    void TearDown() override { *seams = Seams{}; }

    fp_test::TempDir tmp_{"fp_lockh"};
    const std::string path_ = tmp_.file("framepusher.pid");
};

using LockHostileDeathTest = LockHostile;

}  // namespace

// Each start ends in the lock message at the deadline, leaves the path as it
// was, and tries a removal at most once per 100 ms step.
TEST_F(LockHostileDeathTest, WhatCannotBeClearedEndsAtTheDeadline)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        int unlink_errno;
        int timeout_ms;
    };
    const std::string target = tmp_.file("target");
    const std::string second_name = tmp_.file("second name");
    int holder_fd = -1;
    const Case cases[] = {
        {"FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, 0, 500},
        {"directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }, 0, 500},
        {"dangling symbolic link", [&](const std::string &p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }, 0,
         500},
        {"symbolic link to a stale lock",
         [&](const std::string &p) {
             write_file(target, std::to_string(dead_pid()));
             ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
         },
         0, 500},
        // Another user's in a sticky folder, which a second name keeps from
        // being taken over.
        {"stale lock that cannot be removed",
         [&](const std::string &p) {
             write_file(p, std::to_string(dead_pid()));
             ASSERT_EQ(link(p.c_str(), second_name.c_str()), 0);
         },
         EPERM, 500},
        {"not an id, cannot be removed", [](const std::string &p) { write_file(p, "x"); }, EROFS, 500},
        {"empty, cannot be removed",
         [&](const std::string &p) {
             write_file(p, "");
             ASSERT_EQ(link(p.c_str(), second_name.c_str()), 0);
         },
         EPERM, 1500},
        {"stale lock under another's flock",
         [&](const std::string &p) {
             write_file(p, std::to_string(dead_pid()));
             holder_fd = open(p.c_str(), O_RDONLY);
             ASSERT_EQ(flock(holder_fd, LOCK_SH), 0);
         },
         0, 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.make(path_);
        const std::string before = what_is_at(path_);
        const std::string target_before = what_is_at(target);
        seams->unlink_errno = c.unlink_errno;
        seams->unlinks = 0;
        EXPECT_EXIT(take_with_deadline(path_, c.timeout_ms), testing::ExitedWithCode(255), refusal(path_));
        EXPECT_EQ(what_is_at(path_), before);
        EXPECT_EQ(what_is_at(target), target_before) << "a link's target is never touched";
        const int steps = c.timeout_ms / 100 + 2;
        EXPECT_LE(seams->unlinks, steps) << "removals tried without the step";
        seams->unlink_errno = 0;
        if (holder_fd >= 0)
            close(holder_fd);
        holder_fd = -1;
        std::filesystem::remove_all(path_);
        unlink(target.c_str());
        unlink(second_name.c_str());
    }
}

// Found in review: a check run as root and killed left root's lock file in
// a sticky /tmp, which no viewer of the web server's user may remove: every
// viewer was refused until a reboot. A stale file that cannot be removed for
// want of the right to, but may be written, is now taken over at once, ends
// up holding the taker's id alone, and stays for the next taker when the
// holder leaves (its removal fails as before). Without flock nothing guards
// a take-over, and the file is left to the deadline.
TEST_F(LockHostileDeathTest, AStaleLockThatMayNotBeRemovedButWrittenIsTakenOver)
{
    struct Case {
        const char *name;
        std::string content;
        int unlink_errno;
        int flock_errno;
        int timeout_ms;
        bool taken;
    };
    const Case cases[] = {
        {"a dead holder's id, longer than ours", std::string(40, '9'), EPERM, 0, 0, true},
        {"not an id", "x", EACCES, 0, 0, true},
        {"empty", "", EPERM, 0, 3000, true},
        {"a file system without flock", std::to_string(dead_pid()), EPERM, ENOLCK, 500, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path_, c.content);
        seams->unlink_errno = c.unlink_errno;
        seams->flock_errno = c.flock_errno;
        if (!c.taken) {
            EXPECT_EXIT(take_with_deadline(path_, c.timeout_ms), testing::ExitedWithCode(255), refusal(path_));
            EXPECT_EQ(what_is_at(path_), "file:" + c.content);
        } else {
            // Status 0: the file held the taker's id and nothing else.
            EXPECT_EXIT(take_with_deadline(path_, c.timeout_ms), testing::ExitedWithCode(0), "");
            const std::string left = what_is_at(path_);
            EXPECT_NE(left, "file:" + c.content) << "the taker left the file as it was";
            EXPECT_TRUE(left.size() > 5 && left.find_first_not_of("0123456789", 5) == std::string::npos) << left;
            // The holder's orderly exit could not remove it: the next one takes it over.
            EXPECT_EXIT(take_with_deadline(path_, 0), testing::ExitedWithCode(0), "");
        }
        *seams = Seams{};
        unlink(path_.c_str());
    }
}

// Without flock the lock still works by the holder's id: the dead holder's
// file is replaced at once, a live one waited for, an empty file cleared
// after six failed reads, and an orderly exit removes the file.
TEST_F(LockHostileDeathTest, WithoutFlockTheIdTells)
{
    seams->flock_errno = ENOLCK;
    struct Case {
        const char *name;
        std::function<std::string()> content;
        int timeout_ms;
        bool taken;
    };
    const Case cases[] = {
        {"holder gone", [] { return std::to_string(dead_pid()); }, 0, true},
        {"holder alive", [] { return std::to_string(getpid()); }, 300, false},
        {"empty", [] { return std::string(); }, 3000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.content();
        write_file(path_, content);
        if (c.taken) {
            EXPECT_EXIT(take_with_deadline(path_, c.timeout_ms), testing::ExitedWithCode(0), "");
            EXPECT_EQ(what_is_at(path_), "nothing") << "left behind by an orderly exit";
        } else {
            EXPECT_EXIT(take_with_deadline(path_, c.timeout_ms), testing::ExitedWithCode(255), refusal(path_));
            EXPECT_EQ(what_is_at(path_), "file:" + content);
        }
        unlink(path_.c_str());
    }
    // The other ways a file system says it has no flock.
    for (const int err : {EINVAL, EOPNOTSUPP}) {
        SCOPED_TRACE(err);
        seams->flock_errno = err;
        write_file(path_, std::to_string(dead_pid()));
        EXPECT_EXIT(take_with_deadline(path_, 0), testing::ExitedWithCode(0), "");
        EXPECT_EQ(what_is_at(path_), "nothing");
        const std::string live = std::to_string(getpid());
        write_file(path_, live);
        EXPECT_EXIT(take_with_deadline(path_, 300), testing::ExitedWithCode(255), refusal(path_));
        EXPECT_EQ(what_is_at(path_), "file:" + live);
        unlink(path_.c_str());
    }
}

// Found in review: where flock is emulated by record locks (some network
// file systems), an exclusive flock on a descriptor open for reading only
// fails with EBADF, while the holder's, on its descriptor open for writing,
// works. The waiter took EBADF for "no flock here", went by the id alone and
// removed a fresh lock (empty between its holder's flock and its id) without
// holding it. A waiter's look now takes a descriptor open for writing too, so
// the holder's flock tells, as on any other file system.
TEST_F(LockHostileDeathTest, WhereFlockIsEmulatedTheHoldersFlockStillTells)
{
    seams->flock_errno = EBADF;
    seams->flock_fails_read_only = true;
    struct Case {
        const char *name;
        std::function<std::string()> content;
        bool holder_flocks;  // on a descriptor open for writing only, as a holder does
        bool taken;
    };
    const Case cases[] = {
        {"holder gone", [] { return std::to_string(dead_pid()); }, false, true},
        {"an id nobody holds", [] { return std::to_string(getpid()); }, false, true},
        {"holder alive", [] { return std::to_string(getpid()); }, true, false},
        {"a holder between its flock and its id", [] { return std::string(); }, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.content();
        write_file(path_, content);
        const int holder_fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(holder_fd, 0);
        if (c.holder_flocks) {
            ASSERT_EQ(__real_flock(holder_fd, LOCK_EX | LOCK_NB), 0);
        }
        if (c.taken) {
            EXPECT_EXIT(take_with_deadline(path_, 0), testing::ExitedWithCode(0), "");
            EXPECT_EQ(what_is_at(path_), "nothing");
        } else {
            // Longer than a waiter takes to judge an empty file (six looks).
            EXPECT_EXIT(take_with_deadline(path_, 1500), testing::ExitedWithCode(255), refusal(path_));
            EXPECT_EQ(what_is_at(path_), "file:" + content);
        }
        close(holder_fd);
        unlink(path_.c_str());
    }
}

// A camera without a real-time clock may have its clock stepped back by an
// hour or a year: an empty lock file must still be judged by how long this
// process has seen it unchanged.
TEST_F(LockHostileDeathTest, AnEmptyFileIsClearedWithTheWallClockSteppedBack)
{
    write_file(path_, "");
    seams->wall_clock_back_s = 3600;
    EXPECT_EXIT(take_with_deadline(path_, 3000), testing::ExitedWithCode(0), "");
    EXPECT_EQ(what_is_at(path_), "nothing");
}

// The holder's flock, not its id, tells that it lives: a holder in another
// process keeps every waiter out, and once it is killed (its id is then
// whatever process gets it next) its file is taken at once.
TEST_F(LockHostileDeathTest, TheHoldersFlockTellsItLives)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    const pid_t holder = fork();
    if (holder == 0) {
        alarm(30);
        get_lock(path_.c_str(), 0);
        close(ready[1]);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 0);
    close(ready[0]);
    EXPECT_EXIT(take_with_deadline(path_, 300), testing::ExitedWithCode(255), refusal(path_));
    EXPECT_EQ(what_is_at(path_), "file:" + std::to_string(holder));

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // The killed holder's id, made to name a live process: this test program.
    write_file(path_, std::to_string(getpid()));
    EXPECT_EXIT(take_with_deadline(path_, 0), testing::ExitedWithCode(0), "");
}

// A camera without a real-time clock steps its wall clock when it first
// reaches a time server, by hours or years. A waiter that meets the step
// halfway through its wait still waits its whole time, no less, and no
// more: its steps of 100 ms are counted, not timed.
TEST_F(LockHostileDeathTest, TheWaitLastsItsTimeWhateverTheWallClockDoes)
{
    const std::string live = std::to_string(getpid());
    write_file(path_, live);
    const int holder_fd = open(path_.c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder_fd, LOCK_SH), 0);
    constexpr int timeout_ms = 1000;
    for (const long step_s : {-3600L, 3600L}) {
        SCOPED_TRACE(step_s);
        seams->wall_step_s = step_s;
        seams->sleeps = 0;
        EXPECT_EXIT(take_with_deadline(path_, timeout_ms), testing::ExitedWithCode(255), refusal(path_));
        // Half: a loaded machine oversleeps some steps; a waiter fooled by
        // the step forward gives up after its first.
        EXPECT_GE(seams->sleeps, timeout_ms / 100 / 2) << "gave up before its time";
        EXPECT_LE(seams->sleeps, timeout_ms / 100 + 2);
        EXPECT_EQ(what_is_at(path_), "file:" + live);
    }
    close(holder_fd);
}

namespace {

// In a forked child: takes the lock, counts itself among the holders for a
// while, and leaves in order. Status 0 when it held, 255 when refused.
[[noreturn]] void hold_for_a_while(const std::string &path, int timeout_ms)
{
    alarm(20);
    get_lock(path.c_str(), timeout_ms);
    const int now = __atomic_add_fetch(&seams->holding, 1, __ATOMIC_SEQ_CST);
    int most = __atomic_load_n(&seams->most_holding, __ATOMIC_SEQ_CST);
    while (now > most &&
           !__atomic_compare_exchange_n(&seams->most_holding, &most, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
    const timespec hold{1, 500'000'000};
    nanosleep(&hold, nullptr);
    __atomic_sub_fetch(&seams->holding, 1, __ATOMIC_SEQ_CST);
    exit(0);
}

pid_t fork_quiet(const std::function<void()> &child)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO);
        child();
        _exit(9);
    }
    return pid;
}

// Waits, with a deadline, until the child has stopped itself.
bool stopped_in_time(pid_t pid)
{
    for (int tries = 0; tries < 1000; tries++) {
        int status;
        const pid_t r = waitpid(pid, &status, WUNTRACED | WNOHANG);
        if (r == pid)
            return WIFSTOPPED(status);
        if (r < 0)
            return false;
        const timespec tick{0, 10'000'000};
        nanosleep(&tick, nullptr);
    }
    return false;
}

}  // namespace

// Found by hand: a holder delayed between its exclusive create and its flock
// (a loaded camera, a stopped process) had its still-empty file removed by a
// waiter, then took the flock of a file that no longer had a name and wrote
// its id into it, while the waiter held the lock too. A holder must find its
// file still at the path once it has the flock.
TEST_F(LockHostile, AHolderStoppedBeforeItsFlockNeverHoldsWithAWaiter)
{
    seams->stop_before_own_flock = true;
    const pid_t slow = fork_quiet([&] { hold_for_a_while(path_, 4000); });
    ASSERT_TRUE(stopped_in_time(slow)) << "the holder did not stop between create and flock";
    EXPECT_EQ(what_is_at(path_), "file:") << "the stopped holder's fresh file";
    const pid_t waiter = fork_quiet([&] { hold_for_a_while(path_, 4000); });
    const timespec stopped_for{1, 0};
    nanosleep(&stopped_for, nullptr);
    kill(slow, SIGCONT);
    const int slow_status = fp_test::wait_for_exit(slow, 30'000);
    const int waiter_status = fp_test::wait_for_exit(waiter, 30'000);
    EXPECT_TRUE(WIFEXITED(waiter_status) && WEXITSTATUS(waiter_status) == 0) << "the waiter took the lock";
    EXPECT_TRUE(WIFEXITED(slow_status)) << "status " << slow_status;
    EXPECT_EQ(seams->most_holding, 1) << "two processes held the lock at once";
    EXPECT_EQ(what_is_at(path_), "nothing");
}

// A creator whose own flock stays busy (somebody holds its fresh file) does
// not wait for it to the deadline, and never removes a file without holding
// its flock: removal only under one's own flock is what keeps two holders
// apart.
TEST_F(LockHostileDeathTest, ACreatorThatCannotFlockItsFileRemovesNothingUnlocked)
{
    seams->own_flock_busy = true;
    seams->check_unlink_under_flock = true;
    EXPECT_EXIT(take_with_deadline(path_, 1000), testing::ExitedWithCode(255), refusal(path_));
    EXPECT_EQ(seams->unlinks_without_flock, 0);
}

// Found in review: a creator tried the flock of its own fresh file a hundred
// times with 1 ms sleeps, which a kernel with a coarse tick (10 ms) stretches
// to a second per attempt. Its tries are bounded on the monotonic clock by
// the 300 ms that a file it gives up stays before the waiters clear it.
TEST_F(LockHostileDeathTest, ACreatorTriesItsOwnFlockFor300MsOnACoarseTick)
{
    seams->own_flock_busy = true;
    constexpr long tick_us = 10'000;
    seams->coarse_tick_us = tick_us;
    EXPECT_EXIT(take_with_deadline(path_, 0), testing::ExitedWithCode(255), refusal(path_));
    EXPECT_GE(seams->own_flock_tries, 1);
    // 300 ms in ticks, and the try at its end.
    EXPECT_LE(seams->own_flock_tries, 300'000 / tick_us + 1);
}

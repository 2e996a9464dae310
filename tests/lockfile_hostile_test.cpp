// The single-instance lock against what a local user, a file system or a
// clock can leave in its way: every wait ends by the deadline with the lock
// message or with the lock taken, nothing at the path that is not a lock file
// is touched, and no attempt goes round without its 100 ms step. The file
// system's flock, unlink and the wall clock are reached through the linker's
// --wrap (see CMakeLists.txt).

#include "lockfile.h"

#include "lock_crowd.h"
#include "support/files.h"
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
int __wrap_flock(int fd, int op);
int __wrap_unlink(const char *path);
int __wrap_gettimeofday(struct timeval *tv, void *tz);
int __wrap_clock_gettime(clockid_t clock, struct timespec *ts);
}

namespace {

// Shared with the children that the death tests fork.
struct Seams {
    int flock_errno;   // 0: the real flock
    int unlink_errno;  // 0: the real unlink
    long wall_clock_back_s;
    int unlinks;  // calls, for the absence of spinning
};

Seams *seams = [] {
    void *p = mmap(nullptr, sizeof(Seams), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (p) Seams{};
}();

}  // namespace

extern "C" int __wrap_flock(int fd, int op)
{
    if (seams->flock_errno != 0) {
        errno = seams->flock_errno;
        return -1;
    }
    return __real_flock(fd, op);
}

extern "C" int __wrap_unlink(const char *path)
{
    seams->unlinks++;
    if (seams->unlink_errno != 0) {
        errno = seams->unlink_errno;
        return -1;
    }
    return __real_unlink(path);
}

extern "C" int __wrap_gettimeofday(struct timeval *tv, void *tz)
{
    const int rc = __real_gettimeofday(tv, tz);
    tv->tv_sec -= seams->wall_clock_back_s;
    return rc;
}

extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec *ts)
{
    const int rc = __real_clock_gettime(clock, ts);
    if (clock == CLOCK_REALTIME)
        ts->tv_sec -= seams->wall_clock_back_s;
    return rc;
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
    int holder_fd = -1;
    const Case cases[] = {
        {"FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, 0, 500},
        {"directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }, 0, 500},
        {"symbolic link to a stale lock",
         [&](const std::string &p) {
             write_file(target, std::to_string(dead_pid()));
             ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
         },
         0, 500},
        {"stale lock that cannot be removed", [](const std::string &p) { write_file(p, std::to_string(dead_pid())); },
         EPERM, 500},
        {"not an id, cannot be removed", [](const std::string &p) { write_file(p, "x"); }, EROFS, 500},
        {"empty, cannot be removed", [](const std::string &p) { write_file(p, ""); }, EPERM, 1500},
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
    for (const int err : {EINVAL, EOPNOTSUPP, EBADF}) {
        SCOPED_TRACE(err);
        seams->flock_errno = err;
        EXPECT_EXIT(take_with_deadline(path_, 0), testing::ExitedWithCode(0), "");
        EXPECT_EQ(what_is_at(path_), "nothing");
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

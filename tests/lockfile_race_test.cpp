// ctest label: unit
// The lock file's removal of a file that stayed empty, against a racer that
// has just created its lock and not yet written its id. Found by the lock
// race figures (tools/lockrace): crowds starting on an empty lock file ended
// with two holders. The steps are ordered through the waits between
// attempts (usleep, wrapped at link time), which still sleep for real.

#include "lockfile.h"

#include "support/files.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

extern "C" int __real_usleep(useconds_t us);
extern "C" int __wrap_usleep(useconds_t us);

namespace {

// What a step of the waiter's wait does besides sleeping; null: nothing.
void (*on_wait)(int call) = nullptr;
int wait_calls = 0;

std::string lock_path;
int racer_fd = -1;

using fp_test::read_file;

// After the waiter's fifth failed read of the old empty file, a racer clears
// it and creates its own lock, then is slow to write its id: it writes it
// only after the waiter's sixth read. The racer's id is the test process's,
// which stays alive.
void racer_replaces_empty_file(int call)
{
    if (call == 5) {
        unlink(lock_path.c_str());
        racer_fd = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    } else if (call == 6 && racer_fd >= 0) {
        // A holder takes its flock before it writes, and keeps it: racer_fd
        // stays open for as long as the waiter lives.
        if (flock(racer_fd, LOCK_EX | LOCK_NB) != 0)
            _exit(7);
        const std::string id = std::to_string(getppid());
        if (write(racer_fd, id.data(), id.size()) != static_cast<ssize_t>(id.size()))
            _exit(6);
    }
}

}  // namespace

extern "C" int __wrap_usleep(useconds_t us)
{
    int rc = __real_usleep(us);
    if (on_wait != nullptr)
        on_wait(++wait_calls);
    return rc;
}

TEST(LockFileRace, AFreshEmptyLockOfARacerIsNotTakenForOneThatStayedEmpty)
{
    const fp_test::TempDir tmp{"fp_lockrace"};
    lock_path = tmp.file("framepusher.pid");
    {
        std::ofstream empty(lock_path, std::ios::binary);
    }

    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO);
        on_wait = racer_replaces_empty_file;
        get_lock(lock_path.c_str(), 1500);
        _exit(0);  // took the racer's lock: both believe they hold it
    }
    const int status = fp_test::wait_for_exit(pid);
    // The waiter must have gone on waiting for the racer, a live holder,
    // until its time ran out, and left the racer's lock as it was.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(read_file(lock_path), std::to_string(getpid()));
}

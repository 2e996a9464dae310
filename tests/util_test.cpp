// ctest label: unit
// The retrying wrappers. This program is linked with --wrap=ioctl: the seam
// answers chosen calls the way the kernel answers an ioctl that a signal
// interrupts (-1 with EINTR) and passes the others to the real ioctl, so the
// retry is shown deterministically without a device that blocks in ioctl.

#include "util.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>

extern "C" {
// Under --wrap=ioctl the linker sends calls of ioctl to __wrap_ioctl and resolves __real_ioctl to
// the library's function.
int __real_ioctl(int fd, unsigned long request, ...);
int __wrap_ioctl(int fd, unsigned long request, ...);
}

namespace {

constexpr int pass_through = 0;
std::deque<int> injected_errors;  // one per call; pass_through lets the real ioctl run
int ioctl_calls;

}  // namespace

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    // The optional argument is taken as a pointer, which fits the int * that FIONREAD gets here.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // Counts injected failures as well as real calls, so the count shows how often the wrapper
    // under test tried.
    ioctl_calls++;
    int err = pass_through;
    if (!injected_errors.empty()) {
        err = injected_errors.front();
        injected_errors.pop_front();
    }
    if (err != pass_through) {
        errno = err;
        return -1;
    }
    return __real_ioctl(fd, request, arg);
}

TEST(Xioctl, RetriesOnlyInterruptedCalls)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // These five bytes are never read, so FIONREAD reports 5 in each case that succeeds.
    ASSERT_EQ(write(p[1], "hello", 5), 5);

    struct Case {
        const char *name;
        std::deque<int> errors;
        int fd;
        int expected_result;
        int expected_errno;  // when the result is -1
        int expected_calls;
    };
    // In "interrupted twice", two EINTR answers use up the queue and the third call reaches the
    // real ioctl: result 0, 3 calls. In "other failure at once", EIO ends it after one call and
    // the EINTR behind it stays queued, which a wrong retry would take.
    const Case cases[] = {
        {"not interrupted", {}, p[0], 0, 0, 1},
        {"interrupted twice", {EINTR, EINTR}, p[0], 0, 0, 3},
        {"other failure at once", {EIO, EINTR}, p[0], -1, EIO, 1},
        {"interrupted, then fails", {EINTR, EAGAIN}, p[0], -1, EAGAIN, 2},
        {"real failure", {}, -1, -1, EBADF, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning replaces anything the previous case left in the queue.
        injected_errors = c.errors;
        ioctl_calls = 0;
        int queued = -1;
        errno = 0;
        int r = xioctl(c.fd, FIONREAD, &queued);
        EXPECT_EQ(r, c.expected_result);
        EXPECT_EQ(ioctl_calls, c.expected_calls);
        if (r == -1)
            EXPECT_EQ(errno, c.expected_errno) << strerror(errno);
        else
            EXPECT_EQ(queued, 5) << "the real ioctl saw the caller's argument";
    }
    injected_errors.clear();
    close(p[0]);
    close(p[1]);
}

TEST(Xclose, ClosesAndLeavesNegativeDescriptorsAlone)
{
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    xclose(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    // Cleared first, because a close(-1) would set errno to EBADF and so give itself away.
    errno = 0;
    xclose(-1);
    EXPECT_EQ(errno, 0) << "close was called for -1";
}

TEST(Xopen, OpensWithMode0666)
{
    const fp_test::TempDir tmp{"fp_util"};
    const std::string path = tmp.file("new");
    // The umask would take bits off the mode: 022 would turn 0666 into 0644. It is put back before
    // the first assertion, which could leave the test early.
    mode_t old = umask(0);
    int fd = xopen(path.c_str(), O_WRONLY | O_CREAT | O_EXCL);
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    xclose(fd);
}

TEST(XopenDeathTest, FailureNamesThePathAndExitsWith1)
{
    const std::string path = "/nonexistent-dir/file";
    // The statement runs in a child process, so the exit does not end the test program; the
    // pattern is matched against the child's standard error.
    EXPECT_EXIT(xopen(path.c_str(), O_RDONLY), testing::ExitedWithCode(1),
                "^" + path + ": " + strerror(ENOENT) + "\n$");
}

TEST(DiePerrorDeathTest, PrintsTheTextAndTheErrorAndExitsWith1)
{
    // errno is set inside the statement, directly before the call that reports it, so nothing in
    // between can change it.
    EXPECT_EXIT(
        {
            errno = EACCES;
            die_perror("what failed");
        },
        testing::ExitedWithCode(1), std::string("^what failed: ") + strerror(EACCES) + "\n$");
}

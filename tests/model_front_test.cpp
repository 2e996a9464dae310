// ctest label: unit
// What the camera model's HTTPS rows read of the guest (bench/model_front.h):
// the fields of /proc/PID/stat after a command name that holds spaces and
// parentheses, the front's connection child among the processes, and the
// address of the viewer's end.
#include "bench/model_front.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace {

// The child ends with the test, whichever assertion stops it.
struct Child {
    pid_t pid;
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(ModelFront, FindsTheChildBehindAConfusingName)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Child guard{fork()};
    const pid_t child = guard.pid;
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The name a stat parser that stops at the first ')' misreads.
        prctl(PR_SET_NAME, "a) 1 2 (b");
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const std::string fields = fp_bench::stat_fields(child);
    EXPECT_EQ(fp_bench::stat_field(fields, 1), getpid()) << fields;
    EXPECT_EQ(fp_bench::front_child(getpid()), child);
    EXPECT_GE(fp_bench::run_ns(child), 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    guard.pid = 0;
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(fp_bench::stat_fields(child), "");
    EXPECT_EQ(fp_bench::front_child(getpid()), 0);
}

TEST(ModelFront, TheViewersAddress)
{
    struct Case {
        const char *env;
        const char *addr;
        uint16_t port;
    };
    for (const Case &c : {Case{nullptr, "127.0.0.1", 80}, Case{"10.0.2.2:40123", "10.0.2.2", 40123}}) {
        if (c.env)
            setenv("FP_MODEL_SERVER", c.env, 1);
        else
            unsetenv("FP_MODEL_SERVER");
        const sockaddr_in a = fp_bench::model_server();
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, c.addr) << (c.env ? c.env : "(unset)");
        EXPECT_EQ(ntohs(a.sin_port), c.port);
    }
    for (const char *bad : {"10.0.2.2", "10.0.2.2:0", "10.0.2.2:70000", "camera:80", ":80"}) {
        setenv("FP_MODEL_SERVER", bad, 1);
        EXPECT_EXIT(fp_bench::model_server(), testing::ExitedWithCode(2), "is not A.B.C.D:PORT") << bad;
    }
    unsetenv("FP_MODEL_SERVER");
}

}  // namespace

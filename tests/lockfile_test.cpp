// ctest label: unit
// The single-instance lock, in real processes, in a temporary directory.

#include "lock_crowd.h"
#include "lockfile.h"

#include "support/files.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fp_test::read_file;

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string refusal(const std::string &path)
{
    return "^couldn't obtain lock '" + path + "'\n$";
}

class LockFile : public testing::Test {
protected:
    fp_test::TempDir tmp_{"fp_lock"};
    const std::string dir_ = tmp_.path();
    const std::string path_ = tmp_.file("framepusher.pid");
};

// Takes the lock in a child and exits 0 when the file then holds exactly the
// child's id.
void take_and_check(const std::string &path, int timeout_ms)
{
    get_lock(path.c_str(), timeout_ms);
    exit(read_file(path) == std::to_string(getpid()) ? 0 : 2);
}

struct Outcome {
    int holders;
    std::string content_while_held;
    std::vector<pid_t> holder_pids;
    int refused;  // children that exited with 255
    int other;    // children that ended any other way
};

// Starts n processes that call get_lock at the same moment (the shared race
// harness); a crowd not done by its deadline fails the test.
Outcome race(const std::string &path, int n, int timeout_ms)
{
    CrowdOptions o;
    o.racers = n;
    o.timeout_ms = timeout_ms;
    const CrowdResult r = race_for_lock(path, o);
    EXPECT_FALSE(r.timed_out) << "racers still attempting at the deadline";
    return {r.holders, r.held_content, r.holder_pids, r.refused, r.other};
}

}  // namespace

using LockFileDeathTest = LockFile;

TEST_F(LockFileDeathTest, TakesFreeOrStaleLocksAtOnceAndWaitsForLiveOnes)
{
    // A timeout of 0 lets no sleep pass: "taken" with 0 means taken at once.
    struct Case {
        const char *name;
        std::function<std::optional<std::string>()> content;  // nullopt: no file
        int timeout_ms;
        bool taken;
    };
    const std::string live = std::to_string(getpid());  // this test program
    const Case cases[] = {
        {"no lock file", [] { return std::nullopt; }, 0, true},
        {"holder gone", [] { return std::to_string(dead_pid()); }, 0, true},
        {"live id and a newline", [&] { return live + "\n"; }, 0, true},
        {"not a number", [] { return std::string("abc"); }, 0, true},
        {"digits beyond 100 bytes", [] { return std::string(4096, '7'); }, 0, true},
        // Nobody holds the file's flock: its holder is gone and the id reused.
        {"live id, no holder", [&] { return live; }, 0, true},
        {"id of a live process that is no instance", [] { return std::string("1"); }, 0, true},
        {"empty, no time for six reads", [] { return std::string(); }, 0, false},
        {"empty, cleared after six failed reads", [] { return std::string(); }, 3000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path_.c_str());
        const std::optional<std::string> content = c.content();
        if (content)
            write_file(path_, *content);
        if (c.taken) {
            EXPECT_EXIT(take_and_check(path_, c.timeout_ms), testing::ExitedWithCode(0), "");
            EXPECT_FALSE(std::filesystem::exists(path_)) << "left behind by an orderly exit";
        } else {
            EXPECT_EXIT(get_lock(path_.c_str(), c.timeout_ms), testing::ExitedWithCode(255), refusal(path_));
            EXPECT_EQ(read_file(path_), *content) << "the holder's file was touched";
        }
    }
}

TEST_F(LockFileDeathTest, GivesUpWhenTheLockCannotBeCreated)
{
    const std::string path = dir_ + "/missing/framepusher.pid";
    EXPECT_EXIT(get_lock(path.c_str(), 0), testing::ExitedWithCode(255), refusal(path));
}

TEST_F(LockFile, RemovedAtOrderlyExitAndLeftBehindBySignal)
{
    struct Case {
        const char *name;
        std::function<void()> end;
        bool left_behind;
    };
    const Case cases[] = {
        {"exit 0", [] { exit(0); }, false},
        {"exit -1", [] { exit(-1); }, false},
        {"exit 1, as after a JPEG library error", [] { exit(1); }, false},
        {"killed", [] { raise(SIGKILL); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            get_lock(path_.c_str(), 0);
            c.end();
            _exit(9);
        }
        fp_test::wait_for_exit(pid);
        if (c.left_behind) {
            EXPECT_EQ(read_file(path_), std::to_string(pid));
            // The next instance finds the holder gone and takes over at once.
            EXPECT_EXIT(take_and_check(path_, 0), testing::ExitedWithCode(0), "");
        }
        EXPECT_FALSE(std::filesystem::exists(path_));
    }
}

TEST_F(LockFile, ExitRemovesOnlyTheFileThisProcessCreated)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        get_lock(path_.c_str(), 0);
        // Another file has taken the place of ours, as if it had been cleared.
        unlink(path_.c_str());
        write_file(path_, "not ours");
        exit(0);
    }
    const int status = fp_test::wait_for_exit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(path_), "not ours");
}

TEST_F(LockFile, FileIsCreatedWithMode0666UnderTheUmask)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        umask(0);
        get_lock(path_.c_str(), 0);
        struct stat st;
        _exit(stat(path_.c_str(), &st) == 0 && (st.st_mode & 0777) == 0666 ? 0 : 2);  // keeps the file
    }
    const int status = fp_test::wait_for_exit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LockFile, OfManyStartingTogetherExactlyOneHolds)
{
    const Outcome out = race(path_, 16, 100);
    EXPECT_EQ(out.holders, 1);
    EXPECT_EQ(out.refused, 15);
    EXPECT_EQ(out.other, 0);
    ASSERT_EQ(out.holder_pids.size(), 1u);
    EXPECT_EQ(out.content_while_held, std::to_string(out.holder_pids[0]));
    EXPECT_FALSE(std::filesystem::exists(path_));
}

// Every round, a crowd finds the same stale lock and clears it at once. A
// racer that judged the old file stale must never remove the new lock of the
// one that cleared it first.
TEST_F(LockFile, ManyRacingOverAStaleLockNeverHoldItTogether)
{
    constexpr int rounds = 30;
    constexpr int racers = 24;
    int rounds_with_two_holders = 0;
    for (int r = 0; r < rounds; r++) {
        SCOPED_TRACE("round " + std::to_string(r));
        write_file(path_, std::to_string(dead_pid()));
        const Outcome out = race(path_, racers, 100);
        if (out.holders > 1)
            rounds_with_two_holders++;
        EXPECT_EQ(out.holders, 1);
        EXPECT_EQ(out.refused + out.holders, racers);
        EXPECT_EQ(out.other, 0);
        if (out.holders == 1) {
            EXPECT_EQ(out.content_while_held, std::to_string(out.holder_pids[0]));
        }
        EXPECT_FALSE(std::filesystem::exists(path_));
    }
    EXPECT_EQ(rounds_with_two_holders, 0);
}

// Found in review: a check run as root and killed left root's lock file in
// the sticky /tmp, which the web server's user may not remove, and every
// viewer was refused until a reboot. Here for real, in a sticky folder, as
// the user nobody: a stale file of root's that nobody may write still stands
// to the deadline; one that every user may write (the check's own) is taken
// over at once, unless it has a second name.
TEST_F(LockFileDeathTest, AnotherUsersStaleLockInAStickyFolderIsTakenOverWhereItMayBeWritten)
{
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and the user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    const std::string second_name = tmp_.file("second name");
    struct Case {
        const char *name;
        mode_t mode;
        bool second_name;
        bool taken;
    };
    const Case cases[] = {
        {"root's, for root alone to write", 0644, false, false},
        {"root's, for every user to write", 0666, false, true},
        {"root's, for every user to write, with a second name", 0666, true, false},
    };
    const std::string stale = std::to_string(dead_pid());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path_, stale);
        ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
        if (c.second_name) {
            ASSERT_EQ(link(path_.c_str(), second_name.c_str()), 0);
        }
        const auto as_nobody = [&](int timeout_ms) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(3);
            take_and_check(path_, timeout_ms);
        };
        if (c.taken) {
            EXPECT_EXIT(as_nobody(0), testing::ExitedWithCode(0), "");
            EXPECT_NE(read_file(path_), stale) << "still the dead holder's id";
        } else {
            EXPECT_EXIT(as_nobody(300), testing::ExitedWithCode(255), refusal(path_));
            EXPECT_EQ(read_file(path_), stale);
        }
        unlink(path_.c_str());
        unlink(second_name.c_str());
    }
}

// The single-instance lock, in real processes, in a temporary directory.

#include "lockfile.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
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

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The id of a process that has ended and been reaped.
pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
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

struct Shared {
    std::atomic<int> holders;
    pid_t holder_pids[64];
};

// Starts n processes that call get_lock at the same moment. A holder keeps
// the lock until every process has finished its attempt, so two holders at
// once are always both counted; then all holders exit normally.
Outcome race(const std::string &path, int n, int timeout_ms)
{
    auto *shared = static_cast<Shared *>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (shared) Shared{};
    int start[2], attempting[2], release[2];
    if (pipe(start) || pipe(attempting) || pipe(release))
        abort();
    fflush(nullptr);
    std::vector<pid_t> children;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(start[1]);
            close(attempting[0]);
            close(release[1]);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDERR_FILENO);  // the losers' messages are checked elsewhere
            char c;
            if (read(start[0], &c, 1) != 0)  // EOF: everybody goes
                _exit(4);
            get_lock(path.c_str(), timeout_ms);  // a loser exits here, closing `attempting`
            int k = shared->holders.fetch_add(1);
            shared->holder_pids[k % 64] = getpid();
            close(attempting[1]);
            if (read(release[0], &c, 1) != 0)
                _exit(5);
            exit(0);
        }
        children.push_back(pid);
    }
    close(start[0]);
    close(attempting[1]);
    close(release[0]);
    close(start[1]);
    char c;
    while (read(attempting[0], &c, 1) > 0) {
    }  // EOF: every child holds the lock or has given up
    close(attempting[0]);

    Outcome out{};
    out.holders = shared->holders.load();
    out.content_while_held = read_file(path);
    out.holder_pids.assign(shared->holder_pids, shared->holder_pids + std::min(out.holders, 64));
    close(release[1]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 255)
            out.refused++;
        else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            out.other++;
    }
    munmap(shared, sizeof(Shared));
    return out;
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
            EXPECT_FALSE(exists(path_)) << "left behind by an orderly exit";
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
        waitpid(pid, nullptr, 0);
        if (c.left_behind) {
            EXPECT_EQ(read_file(path_), std::to_string(pid));
            // The next instance finds the holder gone and takes over at once.
            EXPECT_EXIT(take_and_check(path_, 0), testing::ExitedWithCode(0), "");
        }
        EXPECT_FALSE(exists(path_));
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
    int status = 0;
    waitpid(pid, &status, 0);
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
    int status = 0;
    waitpid(pid, &status, 0);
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
    EXPECT_FALSE(exists(path_));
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
        EXPECT_FALSE(exists(path_));
    }
    EXPECT_EQ(rounds_with_two_holders, 0);
}

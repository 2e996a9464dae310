/*
 * Forks a crowd of racers, lets them all call get_lock together and reports who got the lock.
 * Three pipes that carry no data set the pace, each by the end of file that comes when its last
 * write end closes: start lets the racers go, attempting tells the parent that every attempt is
 * over, and release lets the holders exit. Counts and times pass through a shared mapping made
 * before the forks. The parent reads them and the lock file while the holders still wait on
 * release, because their exit removes the lock.
 */
#include "lock_crowd.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "lockfile.h"

namespace {

constexpr int max_holder_pids = 64;

// Lives in memory shared between processes, so it holds plain values and atomics and no pointers.
// Zero means no holder yet and no take yet.
struct Shared {
    std::atomic<int> holders;
    std::atomic<int64_t> first_take_ns;
    pid_t holder_pids[max_holder_pids];
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

[[noreturn]] void racer(const std::string &path, int timeout_ms, Shared *shared, int start_fd, int attempting_fd,
                        int release_fd)
{
    // The losers' messages are checked elsewhere.
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);
    char c;
    // Blocks until the last write end of start is closed. Each racer has closed its inherited copy
    // before it gets here, or it would wait for itself.
    if (read(start_fd, &c, 1) != 0)  // end of file: everybody goes
        _exit(4);
    get_lock(path.c_str(), timeout_ms);  // a loser exits here, closing attempting_fd
    const int64_t t = monotonic_ns();
    int64_t first = shared->first_take_ns.load();
    // Keeps the earliest time. A failed exchange reloads first, so the test runs again: with 900
    // stored, a racer at 700 replaces it; with 500 stored it leaves the loop at once.
    while ((first == 0 || t < first) && !shared->first_take_ns.compare_exchange_weak(first, t)) {}
    const int k = shared->holders.fetch_add(1);
    // The count goes on past the array while the slot wraps: the 65th holder has k = 64 and
    // overwrites slot 0.
    shared->holder_pids[k % max_holder_pids] = getpid();
    // Closed only after the count and the id are stored, so the parent finds both complete once it
    // sees the end of file.
    close(attempting_fd);
    if (read(release_fd, &c, 1) != 0)
        _exit(5);
    exit(0);  // orderly: the exit handler removes the lock
}

// True when every racer has closed its end: each holds the lock or gave up.
bool all_attempted(int attempting_fd, int deadline_ms)
{
    const int64_t end = monotonic_ns() + int64_t{deadline_ms} * 1'000'000;
    for (;;) {
        // Worked out anew on each turn, so wakeups do not stretch the total wait beyond the
        // deadline.
        const int64_t left_ms = (end - monotonic_ns()) / 1'000'000;
        pollfd p{attempting_fd, POLLIN, 0};
        if (left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) <= 0)
            return false;
        char c;
        if (read(attempting_fd, &c, 1) <= 0)
            return true;
    }
}

}  // namespace

int64_t monotonic_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

pid_t dead_pid()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

CrowdResult race_for_lock(const std::string &path, const CrowdOptions &o)
{
    auto *shared =
        static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED)
        abort();
    new (shared) Shared{};
    int start[2], attempting[2], release[2];
    if (pipe(start) != 0 || pipe(attempting) != 0 || pipe(release) != 0)
        abort();
    // A child that leaves through exit flushes its copy of the stdio buffers, so text still
    // pending here would be printed once more by each.
    fflush(nullptr);
    std::vector<pid_t> children;
    for (int i = 0; i < o.racers; i++) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(start[1]);
            close(attempting[0]);
            close(release[1]);
            if (o.close_in_racers >= 0)
                close(o.close_in_racers);
            racer(path, o.timeout_ms, shared, start[0], attempting[1], release[0]);
        }
        children.push_back(pid);
    }
    close(start[0]);
    // While the parent kept this write end open, all_attempted could not see the end of file and
    // would run into the deadline.
    close(attempting[1]);
    close(release[0]);
    close(start[1]);  // everybody goes
    if (o.while_racing)
        o.while_racing();

    CrowdResult r;
    r.timed_out = !all_attempted(attempting[0], o.deadline_ms);
    close(attempting[0]);
    if (r.timed_out)
        for (const pid_t pid : children)
            kill(pid, SIGKILL);
    r.holders = shared->holders.load();
    r.first_take_ns = shared->first_take_ns.load();
    r.held_content = read_file(path);
    // holders may exceed the array, so the copy stops at its 64 slots.
    r.holder_pids.assign(shared->holder_pids, shared->holder_pids + std::min(r.holders, max_holder_pids));
    close(release[1]);
    for (const pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 255)
            r.refused++;
        else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            r.other++;
    }
    munmap(shared, sizeof(Shared));
    return r;
}

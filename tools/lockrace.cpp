// lockrace: measures the single-instance lock under races. Each round starts
// several processes at the same moment, all calling get_lock on one lock file
// prepared for the scenario, and counts the holders. A holder keeps the lock
// until every racer has finished its attempt, so two holders in one round
// held the lock at the same time. With a live holder of its own, a racer that
// took the lock before that holder let go counts as a double holder too.
//
//   lockrace [ROUNDS] [RACERS]     (default 50 rounds of 8 racers)
//
// Prints one line per scenario; exits with 1 when any round had two holders,
// no holder where one was due, or left a lock file behind.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "lock_crowd.h"
#include "lockfile.h"

namespace {

enum class Start { none, stale, garbage, empty, live, live_exits, live_killed };

struct Scenario {
    const char *name;
    Start start;
    int timeout_ms;        // the racers' get_lock timeout
    int expected_holders;  // among the racers
};

// Timeouts: long enough for the racers to get past what each start leaves
// (an empty file is cleared after six failed reads, about half a second; a
// live holder of its own goes after holder_life_ms).
constexpr Scenario scenarios[] = {
    {"no file", Start::none, 100, 1},
    {"stale id", Start::stale, 100, 1},
    {"not an id", Start::garbage, 100, 1},
    {"empty file", Start::empty, 1000, 1},
    {"live holder", Start::live, 300, 0},
    {"holder exits", Start::live_exits, 500, 1},
    {"holder killed", Start::live_killed, 500, 1},
};

constexpr int holder_life_ms = 50;

struct Tally {
    int one = 0;       // rounds with exactly the expected holders
    int doubles = 0;   // rounds in which two held the lock at once
    int missing = 0;   // rounds with fewer holders than due
    int leftover = 0;  // rounds that left the lock file behind
    int refused = 0;   // racers that gave up with status 255
    int other = 0;     // racers that ended any other way
};

void sleep_ms(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        exit(3);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

void prepare(const Scenario &s, const std::string &path)
{
    switch (s.start) {
    case Start::none:
    case Start::live:
    case Start::live_exits:
    case Start::live_killed: break;
    case Start::stale: write_file(path, std::to_string(dead_pid())); break;
    case Start::garbage: write_file(path, std::to_string(getpid()) + "\n"); break;
    case Start::empty: write_file(path, ""); break;
    }
}

struct Round {
    int holders;
    bool early;  // a racer took the lock before the live holder let go
    int refused;
    int other;
    bool leftover;
};

Round run_round(const Scenario &s, const std::string &path, int racers)
{
    prepare(s, path);

    int holder_go[2] = {-1, -1};
    pid_t holder = -1;
    const bool live = s.start == Start::live || s.start == Start::live_exits || s.start == Start::live_killed;
    if (live) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(holder_go) != 0)
            exit(3);
        holder = fork();
        if (holder == 0) {  // takes the lock, then holds it until holder_go closes
            close(ready[0]);
            close(holder_go[1]);
            get_lock(path.c_str(), 1000);
            close(ready[1]);
            char c;
            while (read(holder_go[0], &c, 1) > 0) {}
            exit(0);
        }
        close(ready[1]);
        close(holder_go[0]);
        char c;
        while (read(ready[0], &c, 1) > 0) {}
        close(ready[0]);
    }

    int64_t let_go_ns = INT64_MAX;
    CrowdOptions crowd;
    crowd.racers = racers;
    crowd.timeout_ms = s.timeout_ms;
    crowd.close_in_racers = holder_go[1];
    crowd.while_racing = [&] {
        if (s.start != Start::live_exits && s.start != Start::live_killed)
            return;
        sleep_ms(holder_life_ms);
        let_go_ns = monotonic_ns();
        if (s.start == Start::live_killed)
            kill(holder, SIGKILL);
        close(holder_go[1]);
        waitpid(holder, nullptr, 0);  // a zombie still has its /proc entry
    };
    const CrowdResult crowd_result = race_for_lock(path, crowd);
    if (s.start == Start::live) {
        close(holder_go[1]);
        waitpid(holder, nullptr, 0);
    }

    Round r{};
    r.holders = crowd_result.holders;
    const int64_t first = crowd_result.first_take_ns;
    r.early = live && first != 0 && first < let_go_ns;
    r.refused = crowd_result.refused;
    r.other = crowd_result.other + (crowd_result.timed_out ? 1 : 0);
    r.leftover = std::filesystem::exists(path);
    unlink(path.c_str());
    return r;
}

// A whole number from 1 to `limit`, or 0.
int count_arg(const char *word, int limit)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(word, &end, 10);
    return end != word && *end == '\0' && errno == 0 && v >= 1 && v <= limit ? static_cast<int>(v) : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 3 || (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))) {
        fprintf(argc > 3 ? stderr : stdout, "usage: lockrace [ROUNDS] [RACERS]   (default 50 and 8)\n");
        return argc > 3 ? 2 : 0;
    }
    const int rounds = argc > 1 ? count_arg(argv[1], 100000) : 50;
    const int racers = argc > 2 ? count_arg(argv[2], 1000) : 8;
    if (rounds == 0 || racers == 0) {
        fprintf(stderr, "lockrace: bad %s '%s' (a whole number from 1 to %d)\n", rounds == 0 ? "ROUNDS" : "RACERS",
                argv[rounds == 0 ? 1 : 2], rounds == 0 ? 100000 : 1000);
        return 2;
    }
    char tmpl[] = "/tmp/fp_lockrace_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 3;
    }
    const std::string path = std::string{tmpl} + "/framepusher.pid";

    printf("%-14s %6s %6s %8s %13s %10s %8s %8s %6s\n", "start", "rounds", "racers", "as due", "two holders",
           "no holder", "leftover", "refused", "other");
    bool ok = true;
    for (const Scenario &s : scenarios) {
        Tally t;
        for (int i = 0; i < rounds; i++) {
            const Round r = run_round(s, path, racers);
            const bool two = r.holders > 1 || r.early;
            t.doubles += two;
            t.missing += r.holders < s.expected_holders;
            t.one += !two && r.holders == s.expected_holders;
            t.leftover += r.leftover;
            t.refused += r.refused;
            t.other += r.other;
        }
        printf("%-14s %6d %6d %8d %13d %10d %8d %8d %6d\n", s.name, rounds, racers, t.one, t.doubles, t.missing,
               t.leftover, t.refused, t.other);
        fflush(stdout);
        ok = ok && t.doubles == 0 && t.missing == 0 && t.leftover == 0 && t.other == 0;
    }
    rmdir(tmpl);
    return ok ? 0 : 1;
}

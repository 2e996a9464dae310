#pragma once
// A crowd of processes that call get_lock on one lock file at the same
// moment: the race harness of the lock's tests and of tools/lockrace. A
// racer that takes the lock holds it until every racer has finished its
// attempt, so two holders at once are always both counted; then every
// holder exits normally, and its exit handler removes the lock.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct CrowdResult {
    int holders = 0;
    std::vector<pid_t> holder_pids;  // the first few holders
    int64_t first_take_ns = 0;       // CLOCK_MONOTONIC of the first take; 0: none
    std::string held_content;        // the lock file while the holders held it
    int refused = 0;                 // racers that gave up with status 255
    int other = 0;                   // racers that ended any other way
    bool timed_out = false;          // not done by the deadline: every racer killed
};

struct CrowdOptions {
    int racers = 8;
    int timeout_ms = 100;       // each racer's get_lock timeout
    int deadline_ms = 120'000;  // for the whole crowd, a guard against a hang
    int close_in_racers = -1;   // a descriptor of the caller's that racers must not hold
    // Runs in the caller once the racers have been let go.
    std::function<void()> while_racing;
};

CrowdResult race_for_lock(const std::string &path, const CrowdOptions &options);

int64_t monotonic_ns();

// The id of a process that has ended and been reaped: a stale lock's holder.
pid_t dead_pid();

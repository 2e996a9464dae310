// Running programs from tests and benchmarks: with arguments and extra
// environment (the runner's own CAMSIM_ settings and QUERY_STRING are not
// passed on), on the simulated camera (libcamsim.so preloaded) if asked,
// standard input at end of file, standard output and standard error captured
// as bytes, every wait with a deadline. Programs of the armhf build are
// started through the emulator, the preload passed to the guest (qemu-arm
// -E LD_PRELOAD=...); in the sanitizer build the sanitizer runtime is
// preloaded first.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace fp_test {

// Only a guard against a program that hangs, never a measure of speed: a
// run or a read that reaches it fails the test with the tail of the
// program's standard error.
constexpr int default_deadline_ms = 120'000;

struct RunOptions {
    std::vector<std::string> env;          // "NAME=VALUE", over the test's own environment
    bool camsim = false;                   // preload the simulated camera platform
    int timeout_ms = default_deadline_ms;  // then the program is killed (SIGKILL)
    bool timeout_fails = true;             // false: a time-out is what the caller expects
    bool close_stdin = false;              // descriptor 0 closed instead of reading /dev/null
    bool close_stdout = false;             // descriptor 1 closed: nothing to read
    bool close_stderr = false;             // descriptor 2 closed: err() stays empty
    bool ignore_sigpipe = false;           // else SIGPIPE ends it, whatever the test runner does
    std::vector<int> blocked_signals;      // blocked at the start, as a web server may leave them
    std::vector<int> default_signals;      // their default action, whatever the test runner ignores
    int uid = -1;                          // run as this user (-1: the test's own; else root only)
    int gid = -1;                          // and this group
    int stdout_fd = -1;                    // standard output to this descriptor instead of a pipe
    int stderr_fd = -1;                    // standard error to this descriptor instead of being kept
};

struct RunResult {
    std::string out;  // standard output, bytes
    std::string err;  // standard error, bytes
    int status = -1;  // exit status, when the program exited
    int signal = 0;   // the signal that ended it, or 0
    bool timed_out = false;

    bool exited(int code) const { return signal == 0 && status == code; }
    // The last `bytes` of standard error, for a failure message.
    std::string err_tail(size_t bytes = 2000) const;
};

// Runs `program` with `args` to its end (or its time limit).
RunResult run(const std::string &program, const std::vector<std::string> &args, const RunOptions &options = {});

// A running program whose standard output the test reads as it comes;
// standard error is kept aside and returned by wait().
class Child {
public:
    Child(const std::string &program, const std::vector<std::string> &args, const RunOptions &options = {});
    ~Child();  // kills and reaps a program still running
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Appends to `into` what arrives within `timeout_ms` until it holds
    // `n` bytes more; false at end of output or on time-out (a failure).
    bool read_bytes(size_t n, std::string &into, int timeout_ms = default_deadline_ms);
    // Appends to `into` until it contains `marker`; false at end of output
    // or on time-out (a failure).
    bool read_until(std::string_view marker, std::string &into, int timeout_ms = default_deadline_ms);
    // Appends what arrives within `timeout_ms`, at least one byte and at
    // most `max_bytes`; false at end of output or on time-out (a failure).
    bool read_more(std::string &into, int timeout_ms = default_deadline_ms, size_t max_bytes = 65536);
    // The viewer goes away: the read end of standard output is closed.
    void close_output();
    void kill(int sig);
    // Reaps the program within `timeout_ms`, killing it then; `out` holds
    // standard output not read before.
    RunResult wait(int timeout_ms = default_deadline_ms);
    // The same, but standard output is left unread: a viewer who keeps the
    // connection and reads nothing. `out` stays empty.
    RunResult wait_unread(int timeout_ms = default_deadline_ms);
    // True while the program has not ended; it is left to wait() to reap.
    bool running() const;
    // Standard error so far.
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    bool poll_read(std::string &into, int timeout_ms, size_t max_bytes = 65536);
    RunResult finish(int timeout_ms, bool drain);
    void report_deadline(const char *what);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;  // an anonymous file that the program's stderr goes to
    bool reaped_ = false;
    bool timeout_fails_ = true;
    RunResult result_;
};

// Reaps a child of this process, forked by the test, within `timeout_ms`;
// one still running then is killed, and the test fails. Returns the wait
// status.
int wait_for_exit(pid_t pid, int timeout_ms = default_deadline_ms);

// A file of the build tree ("framepusher", "libcamsim.so").
std::string build_file(std::string_view name);
// The LD_PRELOAD value for the simulated camera in this build.
std::string camsim_preload();
// The command line that run() executes, emulator and preload included.
std::vector<std::string> command_line(const std::string &program, const std::vector<std::string> &args, bool camsim);

}  // namespace fp_test

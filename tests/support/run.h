// Running programs from tests: with arguments and extra environment, on the
// simulated camera (libcamsim.so preloaded) if asked, standard input at end
// of file, standard output and standard error captured as bytes. Programs
// of the armhf build are started through the emulator, the preload passed
// to the guest (qemu-arm -E LD_PRELOAD=...); in the sanitizer build the
// sanitizer runtime is preloaded first.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace fp_test {

struct RunOptions {
    std::vector<std::string> env;  // "NAME=VALUE", over the test's own environment
    bool camsim = false;           // preload the simulated camera platform
    int timeout_ms = 0;            // 0: none; else the program is killed (SIGKILL) then
    bool close_stdin = false;      // descriptor 0 closed instead of reading /dev/null
};

struct RunResult {
    std::string out;  // standard output, bytes
    std::string err;  // standard error, bytes
    int status = -1;  // exit status, when the program exited
    int signal = 0;   // the signal that ended it, or 0
    bool timed_out = false;

    bool exited(int code) const { return signal == 0 && status == code; }
};

// Runs `program` with `args` to its end (or its time limit).
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// A running program whose standard output the test reads as it comes;
// standard error is kept aside and returned by wait().
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const RunOptions& options = {});
    ~Child();  // kills and reaps a program still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Appends to `into` what arrives within `timeout_ms` until it holds
    // `n` bytes more; false at end of output or on time-out.
    bool read_bytes(size_t n, std::string& into, int timeout_ms);
    // Appends to `into` until it contains `marker`; false at end of output
    // or on time-out.
    bool read_until(std::string_view marker, std::string& into, int timeout_ms);
    void kill(int sig);
    // Reaps the program; `out` holds standard output not read before.
    RunResult wait(int timeout_ms = 0);
    pid_t pid() const { return pid_; }

private:
    bool read_more(std::string& into, int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;  // an anonymous file that the program's stderr goes to
    bool reaped_ = false;
    RunResult result_;
};

// A file of the build tree ("framepusher", "libcamsim.so").
std::string build_file(std::string_view name);
// The LD_PRELOAD value for the simulated camera in this build.
std::string camsim_preload();
// The command line that run() executes, emulator and preload included.
std::vector<std::string> command_line(const std::string& program, const std::vector<std::string>& args,
                                      bool camsim);

} // namespace fp_test

/*
 * Starts a program as a child process, with a chosen environment, signals, user and standard
 * streams, and collects its output and how it ended. A Child spawns in its constructor, hands out
 * standard output piece by piece through its read methods, and reaps the process in finish or,
 * failing that, in its destructor. Standard output normally comes through a pipe, while standard
 * error goes to a file in memory that can be read at any moment. Once a process is reaped its pid
 * is no longer signalled or waited for, and out_fd_ is -1 as soon as there is nothing left to
 * read.
 */
#include "support/run.h"

#include "support/report.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace fp_test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t elf_machine_arm = 40;

// True for an ELF program of 32-bit ARM, which the host runs only through
// the emulator (there is no binfmt_misc here).
bool needs_emulator(const std::string &program)
{
    if (std::string_view{FP_EMULATOR}.empty())
        return false;
    // Twenty bytes reach just past the ELF machine field at offsets 18 and 19, low byte first: 40,
    // 0 gives 40 | 0 << 8 = 40. A shorter file fails the length test and counts as not emulated.
    unsigned char h[20] = {};
    FILE *f = fopen(program.c_str(), "rb");
    if (!f)
        return false;
    const size_t n = fread(h, 1, sizeof h, f);
    fclose(f);
    return n == sizeof h && memcmp(h, "\177ELF", 4) == 0 && (h[18] | h[19] << 8) == elf_machine_arm;
}

std::vector<std::string> split_words(std::string_view s)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < s.size()) {
        // At the last word find gives npos, which min turns into the end of the string. Two spaces
        // in a row give end == at, so no empty word is stored.
        const size_t end = std::min(s.find(' ', at), s.size());
        if (end > at)
            words.emplace_back(s.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// The environment of the program: ours, then the options over it. A
// preload for an emulated program goes to the guest, never to the emulator.
std::vector<std::string> environment(const RunOptions &o, bool emulated)
{
    // Keyed by name, with the whole "NAME=value" as the value, so that an option replaces an
    // inherited variable instead of standing beside it.
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string_view kv{*e};
        const std::string key{kv.substr(0, kv.find('='))};
        // What a program sees of the camera and the request is the caller's.
        if (!key.starts_with("CAMSIM_") && key != "QUERY_STRING")
            env[key] = *e;
    }
    for (const std::string &kv : o.env)
        env[kv.substr(0, kv.find('='))] = kv;
    // Comes after the options are merged, so an LD_PRELOAD among them is dropped here too. The
    // emulated program gets its preload from command_line instead.
    if (o.camsim || emulated)
        env.erase("LD_PRELOAD");
    if (o.camsim && !emulated)
        env["LD_PRELOAD"] = "LD_PRELOAD=" + camsim_preload();
    std::vector<std::string> out;
    for (auto &[k, kv] : env)
        out.push_back(kv);
    return out;
}

// The pointers lead into the strings of v, so v must outlive them and stay unchanged. The closing
// null ends the list for execve.
std::vector<char *> pointers(std::vector<std::string> &v)
{
    std::vector<char *> p;
    for (std::string &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

struct Spawned {
    pid_t pid;
    int out_fd;
};

// Starts the program with stdout on a pipe and stderr on `err_fd`.
Spawned spawn(const std::string &program, const std::vector<std::string> &args, const RunOptions &o, int err_fd)
{
    std::vector<std::string> argv = command_line(program, args, o.camsim);
    std::vector<std::string> envv = environment(o, needs_emulator(program));
    std::vector<char *> argp = pointers(argv);
    std::vector<char *> envp = pointers(envv);
    int out[2] = {-1, -1};
    // Close-on-exec keeps the pipe's own descriptors out of the new program; the copies that dup2
    // makes on 0, 1 and 2 lack the flag and survive.
    if (o.stdout_fd < 0 && !o.close_stdout && pipe2(out, O_CLOEXEC) != 0)
        return {-1, -1};
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (o.close_stdin)
            close(0);
        else
            dup2(null_fd, 0);
        dup2(o.stdout_fd >= 0 ? o.stdout_fd : out[1], 1);
        dup2(o.stderr_fd >= 0 ? o.stderr_fd : err_fd, 2);
        if (o.close_stdout)
            close(1);
        if (o.close_stderr)
            close(2);
        // Ignored signals and the signal mask outlive execve, so both are set here rather than
        // inherited from the calling process.
        signal(SIGPIPE, o.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : o.blocked_signals)
            sigaddset(&blocked, sig);
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        for (int sig : o.default_signals)
            signal(sig, SIG_DFL);
        // Groups go first, then the user: after setuid to an ordinary user the process may no
        // longer change its groups.
        const bool became = (o.gid < 0 || (setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(o.gid)) == 0)) &&
                            (o.uid < 0 || setuid(static_cast<uid_t>(o.uid)) == 0);
        if (became)
            execve(argp[0], argp.data(), envp.data());
        // Reached only when the user change or execve failed. The text is fetched before write can
        // change errno.
        const char *msg = strerror(errno);
        (void)!write(2, became ? "exec failed: " : "setuid failed: ", became ? 13 : 15);
        (void)!write(2, msg, strlen(msg));
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent. The parent sees a normal exit with status 127.
        _exit(127);
    }
    close(null_fd);
    // While the parent held a write end, reading the pipe would never come to an end of output.
    if (out[1] >= 0)
        close(out[1]);
    if (pid < 0) {
        if (out[0] >= 0)
            close(out[0]);
        return {-1, -1};
    }
    return {pid, out[0]};
}

// Never negative, because poll takes a negative time-out as waiting without limit.
int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void record_status(RunResult &r, int wstatus)
{
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        r.signal = WTERMSIG(wstatus);
}

// pread keeps its own position. The descriptor shares its file offset with the program's standard
// error, so a plain read would move the place where the program writes next.
std::string read_all(int fd)
{
    std::string s;
    char buf[65536];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

}  // namespace

// Returns the raw wait status, to be taken apart with the WIFEXITED family. After the kill a
// blocking waitpid collects the process, so no zombie stays behind.
int wait_for_exit(pid_t pid, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            report_failure("pid " + std::to_string(pid) + " still running after " + std::to_string(timeout_ms) +
                           " ms: killed");
            ::kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        usleep(1000);
    }
    return wstatus;
}

std::string build_file(std::string_view name)
{
    return std::string{FP_BUILD_DIR} + "/" + std::string{name};
}

std::string camsim_preload()
{
    // A sanitized library needs the sanitizer runtime loaded before it.
    const std::string asan{FP_ASAN_RUNTIME};
    return (asan.empty() ? "" : asan + ":") + build_file("libcamsim.so");
}

// For an emulated program the order is emulator words, -E with the guest's preload, program,
// arguments. Otherwise it is just the program and its arguments.
std::vector<std::string> command_line(const std::string &program, const std::vector<std::string> &args, bool camsim)
{
    std::vector<std::string> argv;
    if (needs_emulator(program)) {
        argv = split_words(FP_EMULATOR);
        if (camsim) {
            argv.push_back("-E");
            argv.push_back("LD_PRELOAD=" + camsim_preload());
        }
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    // If no folder has the name, it stays as it is and the failure shows up at execve.
    if (argv.front().find('/') == std::string::npos) {
        // execve does not search PATH: the emulator is found here.
        for (const char *dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
            if (access((std::string{dir} + argv.front()).c_str(), X_OK) == 0) {
                argv.front() = std::string{dir} + argv.front();
                break;
            }
    }
    return argv;
}

RunResult run(const std::string &program, const std::vector<std::string> &args, const RunOptions &options)
{
    Child child{program, args, options};
    return child.wait(options.timeout_ms);
}

Child::Child(const std::string &program, const std::vector<std::string> &args, const RunOptions &options)
    : timeout_fails_(options.timeout_fails)
{
    // Unlike a pipe, a memory file needs no reader, so a program that writes much to standard
    // error does not block while nobody collects it.
    err_fd_ = memfd_create("stderr", MFD_CLOEXEC);
    const Spawned s = spawn(program, args, options, err_fd_);
    pid_ = s.pid;
    out_fd_ = s.out_fd;
}

Child::~Child()
{
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_output();
    if (err_fd_ >= 0)
        close(err_fd_);
}

std::string RunResult::err_tail(size_t bytes) const
{
    return err.size() > bytes ? "..." + err.substr(err.size() - bytes) : err;
}

std::string Child::err() const
{
    return read_all(err_fd_);
}

// Does nothing when the caller expects time-outs. The temporary RunResult is there only to borrow
// err_tail.
void Child::report_deadline(const char *what)
{
    if (!timeout_fails_)
        return;
    RunResult now;
    now.err = err();
    report_failure(std::string{"deadline passed "} + what + " of pid " + std::to_string(pid_) +
                   "; its standard error ends with:\n" + now.err_tail());
}

// False at end of output or when nothing came within `timeout_ms`.
bool Child::poll_read(std::string &into, int timeout_ms, size_t max_bytes)
{
    if (out_fd_ < 0)
        return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char buf[65536];
    const ssize_t n = read(out_fd_, buf, std::min(sizeof buf, max_bytes));
    // A closed pipe also wakes poll, and read then returns 0. Closing our end sets out_fd_ to -1,
    // by which read_more tells the end of output from a time-out, where the descriptor stays open.
    if (n <= 0) {
        close_output();
        return false;
    }
    into.append(buf, static_cast<size_t>(n));
    return true;
}

bool Child::read_more(std::string &into, int timeout_ms, size_t max_bytes)
{
    if (poll_read(into, timeout_ms, max_bytes))
        return true;
    if (out_fd_ >= 0)
        report_deadline("reading standard output");
    return false;
}

bool Child::read_bytes(size_t n, std::string &into, int timeout_ms)
{
    // The goal counts from what `into` already holds: with 10 bytes there and n = 5, reading goes
    // on until it has at least 15. One deadline covers all the reads, and on failure the bytes
    // that came stay in `into`.
    const size_t goal = into.size() + n;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (into.size() < goal)
        if (!read_more(into, remaining_ms(deadline)))
            return false;
    return true;
}

bool Child::read_until(std::string_view marker, std::string &into, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Searches all of `into`, so a marker split over two reads is found, and one already there
    // returns true without reading.
    while (into.find(marker) == std::string::npos)
        if (!read_more(into, remaining_ms(deadline)))
            return false;
    return true;
}

void Child::close_output()
{
    if (out_fd_ >= 0)
        close(out_fd_);
    out_fd_ = -1;
}

void Child::kill(int sig)
{
    // A reaped pid may belong to another process by now, and a pid of -1 from a failed start would
    // address every process we may signal.
    if (!reaped_ && pid_ > 0)
        ::kill(pid_, sig);
}

RunResult Child::wait(int timeout_ms)
{
    return finish(timeout_ms, true);
}

RunResult Child::wait_unread(int timeout_ms)
{
    return finish(timeout_ms, false);
}

bool Child::running() const
{
    if (reaped_ || pid_ <= 0)
        return false;
    // WNOWAIT: the program stays a zombie for wait() to reap.
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when the program has not ended; si_pid then stays 0,
    // which tells the two cases apart.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

RunResult Child::finish(int timeout_ms, bool drain)
{
    // A second call returns the stored result, and a program that never started gives the
    // untouched one.
    if (reaped_ || pid_ <= 0)
        return result_;
    // Drain what is left so that the program is not blocked on a full pipe,
    // unless the caller is the viewer who reads nothing.
    std::string rest;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int wstatus = 0;
    for (;;) {
        // While draining, the exit is looked for only after standard output has ended, so output
        // written just before the exit is not lost.
        if (drain && out_fd_ >= 0) {
            poll_read(rest, std::min(remaining_ms(deadline), 50));
        } else if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            break;
        } else {
            usleep(1000);
        }
        // Happens once. Closing the output takes the loop to waitpid even if some other process
        // still holds the pipe's write end, and the next rounds reap the killed program.
        if (remaining_ms(deadline) == 0 && !result_.timed_out) {
            result_.timed_out = true;
            ::kill(pid_, SIGKILL);
            close_output();
        }
    }
    reaped_ = true;
    record_status(result_, wstatus);
    // Holds only what finish drained itself; bytes taken earlier by the read methods are not
    // repeated here.
    result_.out = rest;
    result_.err = err();
    if (result_.timed_out)
        report_deadline("waiting for the end");
    return result_;
}

}  // namespace fp_test

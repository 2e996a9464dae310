// Whether this C library runs the dynamic program: its loader is asked to
// resolve the program (every library and symbol version) and to stop before
// the program starts, as ldd has it do (LD_TRACE_LOADED_OBJECTS).
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check_system.h"
#include "clock.h"

namespace check {

namespace {

constexpr int loader_deadline_ms = 10000;
// Checked before each append of up to 512 bytes, so the kept text can run past it, to 4607 bytes
// at most.
constexpr size_t loader_output_max = 4096;
constexpr const char static_advice[] =
    "; take the release tarball's framepusher instead (the same program with its C library built in)";

// The loader the program names (PT_INTERP); empty for a static program or
// a file that is no ELF program of this word size.
template <typename Ehdr, typename Phdr>
std::string interp_of(int fd)
{
    Ehdr eh{};
    // The entry size must match the chosen Phdr, because the loop below steps through the table by
    // sizeof ph.
    if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) || eh.e_phentsize != sizeof(Phdr))
        return "";
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Phdr ph{};
        if (pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) !=
            static_cast<ssize_t>(sizeof ph))
            return "";
        // The size bound keeps a damaged header from asking for a huge string.
        if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > 4096)
            continue;
        std::string path(ph.p_filesz, '\0');
        if (pread(fd, path.data(), path.size(), static_cast<off_t>(ph.p_offset)) != static_cast<ssize_t>(path.size()))
            return "";
        // The segment's size counts the path's closing NUL: "/lib/ld-linux.so.3" is stored as 19
        // bytes. Going through c_str() drops it, so the path can be joined into messages.
        return path.c_str();
    }
    return "";
}

std::string interp_of(const std::string &program)
{
    int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    unsigned char ident[EI_NIDENT] = {};
    std::string interp;
    // The identification bytes have the same layout in both classes, so they can be read before
    // the header type is chosen.
    if (pread(fd, ident, sizeof ident, 0) == EI_NIDENT && memcmp(ident, ELFMAG, SELFMAG) == 0)
        interp = ident[EI_CLASS] == ELFCLASS32 ? interp_of<Elf32_Ehdr, Elf32_Phdr>(fd)
                                               : interp_of<Elf64_Ehdr, Elf64_Phdr>(fd);
    close(fd);
    return interp;
}

struct LoaderRun {
    int exec_errno = 0;  // the exec itself failed
    // Stays -1 where no child was waited for.
    int status = -1;     // wait status
    bool timed_out = false;
    std::string output;
};

void read_until(int fd, LoaderRun *r)
{
    // Fixed once for the whole run, so a loader that keeps printing gets no extra time: after 9400
    // ms the next poll waits at most 600.
    const int64_t deadline = monotonic_ms() + loader_deadline_ms;
    char buf[512];
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
            r->timed_out = true;
            return;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // Output beyond the limit is still read and dropped; otherwise the child could block on a
        // full pipe and look like a timeout.
        if (r->output.size() < loader_output_max)
            r->output.append(buf, static_cast<size_t>(n));
    }
}

LoaderRun run_loader(const std::string &program)
{
    LoaderRun r;
    int out[2];
    int err[2];
    // A successful exec closes err's write end by this flag, so the parent reads nothing there; a
    // failed one sends its errno. The dup2 copies on 1 and 2 do not carry the flag and survive the
    // exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        r.exec_errno = errno;
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
        char trace[] = "LD_TRACE_LOADED_OBJECTS=1";
        // The trace variable is the child's whole environment, so the caller's LD_LIBRARY_PATH or
        // LD_PRELOAD cannot change the answer.
        char *envp[] = {trace, nullptr};
        execve(program.c_str(), argv, envp);
        int e = errno;
        (void)!write(err[1], &e, sizeof e);
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent.
        _exit(127);
    }
    // While the parent held these write ends, neither pipe would reach its end: read_until would
    // run to its deadline and the read of err would block.
    close(out[1]);
    close(err[1]);
    read_until(out[0], &r);
    // The kill comes before waitpid, which has no deadline of its own.
    if (r.timed_out && pid > 0)
        kill(pid, SIGKILL);
    if (pid > 0)
        waitpid(pid, &r.status, 0);
    int e = 0;
    if (read(err[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e))
        r.exec_errno = e;
    if (pid < 0)
        r.exec_errno = errno;
    close(out[0]);
    close(err[0]);
    return r;
}

// Picks the line holding the first "not found", or the first line where there is none, without its
// indent: "\tlibfoo.so => not found" gives "libfoo.so => not found".
std::string first_fault_line(const std::string &out)
{
    size_t at = out.find("not found");
    if (at == std::string::npos)
        at = 0;
    size_t begin = out.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = out.find('\n', begin);
    std::string line = out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    while (!line.empty() && (line[0] == '\t' || line[0] == ' '))
        line.erase(0, 1);
    return line.empty() ? "the loader refused it" : line;
}

}  // namespace

Line look_at_c_library(const std::string &program)
{
    struct stat st {};
    if (stat(program.c_str(), &st) != 0)
        return {Mark::skip, "C library", "no program at " + program + " to try"};
    const std::string interp = interp_of(program);
    // Must come before run_loader: a static program has no loader to heed the trace variable and
    // would really start.
    if (interp.empty())
        return {Mark::skip, "C library", program + " is no dynamic program: it needs no C library"};
    const LoaderRun r = run_loader(program);
    // execve also gives ENOENT when the file exists but its loader does not, and stat has just
    // found the file.
    if (r.exec_errno == ENOENT)
        return {Mark::fault, "C library",
                program + " needs the loader " + interp + ", which this camera has not (its C library is another)" +
                    static_advice};
    if (r.exec_errno != 0)
        return {Mark::fault, "C library", "cannot run " + program + ": " + strerror(r.exec_errno) + static_advice};
    // Tested before the status, since a killed child would also fail the WIFEXITED test below.
    if (r.timed_out)
        return {Mark::fault, "C library", "the loader did not answer for " + program + " in 10 s" + static_advice};
    // The text is searched as well because a tracing loader can list a missing library and still
    // exit with 0.
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0 || r.output.find("not found") != std::string::npos)
        return {Mark::fault, "C library", first_fault_line(r.output) + static_advice};
    return {Mark::ok, "C library",
            "the loader " + interp + " resolves " + program + " (every library and symbol version)"};
}

}  // namespace check

// oldkernel: runs a program with the system calls of Linux 3.4 only, as a
// camera's old kernel has them, on the box's new kernel (scripts/box/camera-disks.sh
// --linux-3.4 starts the camera's init under it, so that everything inherits it).
//
//   oldkernel PROGRAM [ARG...]   PROGRAM (searched in PATH) under the filter
//   oldkernel --probe            what this process's kernel answers to two calls
//                                that 3.4 lacks, one it has and one of ARM's own
//
// The filter (seccomp, which itself came only in 3.5: our stand-in, nothing
// the camera's programs need) answers ENOSYS to every 32-bit ARM EABI call
// numbered 378 (kcmp, the first call after 3.4) and up, the answer of a
// kernel that has no such call, so that the C library takes its fallbacks
// as it does on the camera. ARM's private calls (0x0f0000 and up: the TLS
// register, the cache flush) were in every kernel and pass. Status 126 when
// the filter cannot be installed, 127 when PROGRAM cannot be run.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The first call that Linux 3.4 lacks on 32-bit ARM EABI: kcmp, of 3.5.
constexpr uint32_t first_missing = 378;
static_assert(__NR_kcmp == first_missing);
static_assert(__NR_process_vm_writev == first_missing - 1, "the last call that 3.4 has");
constexpr uint32_t arm_private_first = 0x0f0000;
static_assert(__ARM_NR_BASE == arm_private_first);
static_assert(AUDIT_ARCH_ARM == 0x40000028, "EM_ARM, little-endian");
static_assert(sizeof(seccomp_data) == 64 && offsetof(seccomp_data, arch) == 4);

constexpr uint32_t data_nr = offsetof(seccomp_data, nr);
constexpr uint32_t data_arch = offsetof(seccomp_data, arch);

// Any other architecture cannot come from a 32-bit ARM kernel: killed rather
// than judged by numbers that mean other calls there.
constexpr sock_filter filter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, data_arch),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, data_nr),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, arm_private_first, 2, 0),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first_missing, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

// Root (the camera's init) installs it as it is; anyone else must first
// give up gaining rights by exec, as the kernel asks.
bool install_filter()
{
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), const_cast<sock_filter *>(filter)};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0)
        return true;
    if (errno != EACCES || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

void report(const char *call, long result)
{
    if (result < 0)
        printf("%s: %s\n", call, errno == ENOSYS ? "ENOSYS" : strerror(errno));
    else
        printf("%s: ok\n", call);
}

// The calls themselves, not the C library's wrappers, which fall back.
int probe()
{
    struct {
        int64_t sec, nsec;
    } ts64{};
    report("clock_gettime64", syscall(__NR_clock_gettime64, CLOCK_MONOTONIC, &ts64));
    constexpr unsigned statx_basic_stats = 0x7ff;
    alignas(8) static unsigned char statx_buf[256];
    report("statx", syscall(__NR_statx, AT_FDCWD, "/", 0, statx_basic_stats, statx_buf));
    report("getpid", syscall(__NR_getpid));
    static unsigned char code[64];
    report("cacheflush", syscall(__ARM_NR_cacheflush, code, code + sizeof code, 0));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (argc == 2 && first == "--probe")
        return probe();
    constexpr const char *usage =
        "usage: oldkernel PROGRAM [ARG...]   PROGRAM with the system calls of Linux 3.4 only\n"
        "       oldkernel --probe            what this kernel answers to calls 3.4 lacks\n";
    if (first == "--help" || first == "-h") {
        fputs(usage, stdout);
        return 0;
    }
    if (argc < 2 || first.starts_with('-')) {
        fputs(usage, stderr);
        return 2;
    }
    if (!install_filter()) {
        fprintf(stderr, "oldkernel: cannot install the system-call filter: %s\n", strerror(errno));
        return 126;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "oldkernel: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}

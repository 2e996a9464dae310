// The call boundary: the C library functions that a program uses on the
// simulated devices and on the mapped paths. Everything else passes
// through to the next definition (the C library) untouched.
#undef _FORTIFY_SOURCE

#include "config.h"
#include "devices.h"
#include "faults.h"
#include "frames.h"
#include "fsmap.h"
#include "log.h"
#include "passthrough.h"
#include "real.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <type_traits>

// Exported by glibc 2.36 without a declaration in its headers (fortified
// and compatibility entry points).
extern "C" {
// The "_2" names are what fortified headers call for an open without a mode argument, so they
// carry none. A program built that way would go around the plain open and openat below if these
// were not defined too.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen);
// Programs built against older glibc reach stat, lstat and fstatat through these names; `ver`
// tells the C library which struct layout the caller uses and is handed on unchanged.
int __xstat(int ver, const char *path, struct stat *buf) noexcept;
int __xstat64(int ver, const char *path, struct stat64 *buf) noexcept;
int __lxstat(int ver, const char *path, struct stat *buf) noexcept;
int __lxstat64(int ver, const char *path, struct stat64 *buf) noexcept;
int __fxstatat(int ver, int dirfd, const char *path, struct stat *buf, int flags) noexcept;
int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *buf, int flags) noexcept;
#if defined(__arm__)
// The 64-bit time variants of the 32-bit ABI; the buffer is passed on as is.
int __stat64_time64(const char *path, void *buf) noexcept;
int __lstat64_time64(const char *path, void *buf) noexcept;
int __fstatat64_time64(int dirfd, const char *path, void *buf, int flags) noexcept;
#endif
}

namespace camsim {

namespace {

// Bounds the table below: descriptors 0 to 4095 can be tracked. open_device refuses to hand out a
// simulated device beyond that.
constexpr size_t max_tracked_fds = 4096;
// What each descriptor number stands for at the moment. Value initialisation gives DevKind::none,
// the first enumerator, so a number nobody registered passes through to the C library. Entries are
// atomic because threads look them up on each intercepted call without a lock.
std::array<std::atomic<DevKind>, max_tracked_fds> fd_kinds{};

// Row order matters: device_of falls back to index 1, which must stay the ion row. The request
// spans are left empty here because lookups get the tables from requests_of. Only the isp row has
// a group name, so a rule such as "isp:EIO" fails any known isp request that comes with an
// argument.
constexpr DeviceDesc device_table[] = {
    {DevKind::video, "/dev/video0", "video0", {}, nullptr},
    {DevKind::ion, "/dev/ion", "ion", {}, nullptr},
    {DevKind::isp, "/dev/isp_char", "isp_char", {}, "isp"},
};

// Kinds without a request table (none, pool, real_video) give an empty span, so a search in it
// finds nothing.
std::span<const RequestRow> requests_of(DevKind kind)
{
    switch (kind) {
    case DevKind::video: return video_requests();
    case DevKind::ion: return ion_requests();
    case DevKind::isp: return isp_requests();
    default: return {};
    }
}

// The static local makes the set-up run once, and a second thread arriving meanwhile waits for it.
// Entry points call this as well as the constructor, since another library's constructor may open
// a device first. Nothing that runs inside the lambda may call back here: re-entering a static's
// own initialisation is undefined.
void ensure_init()
{
    static const bool ready = [] {
        const Config &c = config();
        const char *fail = getenv("CAMSIM_FAIL");
        // Without CAMSIM_FAIL the list is empty, which leaves no rules. Parsing asks
        // is_fault_name, which therefore uses config() and not ensure_init().
        faults_init(fail ? fail : "");
        if (!c.log.empty())
            log_open_file(c.log.c_str());
        frames_init();
        return true;
    }();
    (void)ready;
}

__attribute__((constructor)) void camsim_load()
{
    ensure_init();
}

// Runs after the program's exit handlers, where the kernel's closes of the
// descriptors left open would come.
__attribute__((destructor)) void camsim_unload()
{
    video_exit();
}

// -errno or a result, as the caller sees it.
template <typename T>
T finish(T r)
{
    // Handlers report failure as a negative errno: -EINTR becomes a return of -1 with errno set to
    // EINTR. Zero and counts pass unchanged. Callers log first and finish last, so that logging
    // cannot overwrite the errno the program sees.
    if (r < 0) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
}

bool wants_mode(int flags)
{
    // O_TMPFILE shares a bit with O_DIRECTORY, so the whole value is compared; a mere non-zero
    // test would take a plain O_DIRECTORY open for one that passes a mode.
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

// Order of work: fault rules for "open:" plus the path, then the descriptor, its registration, the
// device's own set-up, and the log line. A rule that fails the open leaves no descriptor behind.
int open_device(const DeviceDesc &d, int flags)
{
    ensure_init();
    std::string fault_name = std::string{"open:"} + d.path;
    int rc = fault_hit(fault_name);
    if (rc == 0) {
        // A real descriptor, so that fcntl, poll and close behave.
        rc = REAL(open)("/dev/null", (flags & O_ACCMODE) | (flags & (O_CLOEXEC | O_NONBLOCK)));
        if (rc < 0) {
            // Saved at once, because the calls that follow may change errno.
            rc = -errno;
        } else if (static_cast<size_t>(rc) >= max_tracked_fds) {
            // An untracked number would act as plain "/dev/null" in later calls, so the open fails
            // with EMFILE instead. Descriptor 4095 is still accepted, 4096 is not.
            REAL(close)(rc);
            rc = -EMFILE;
        } else {
            track_fd(rc, d.kind);
            if (d.kind == DevKind::video)
                video_open(rc);
        }
    }
    char note[32];
    snprintf(note, sizeof note, "flags=0x%x", static_cast<unsigned>(flags));
    log_call(d.log_name, "open", false, 0, rc < 0 ? -1 : rc, rc < 0 ? -rc : 0, note);
    return finish(rc);
}

// A descriptor of the kernel's own "/dev/video0" whose answers are rewritten.
int watch_real(const char *path, int fd)
{
    // Reached with this path only when the video device is left to the kernel; otherwise
    // device_by_path has already claimed the open. A failed open passes through with the kernel's
    // errno.
    if (fd >= 0 && strcmp(path, "/dev/video0") == 0 && watches_real_video())
        track_fd(fd, DevKind::real_video);
    return fd;
}

// The open family: a simulated device, a mapped path or the path as is.
template <typename Fn, typename... Rest>
int open_path(Fn *real, const char *path, int flags, Rest... rest)
{
    // Devices are looked up before mapping, and by the caller's own spelling of the path.
    if (const DeviceDesc *d = device_by_path(path))
        return open_device(*d, flags);
    // `p` may point into `m`, so the buffer has to live until the real call returns. With a root
    // of "/r", "/tmp/lock" opens "/r/tmp/lock", while "/tmp/a/b" is opened as it is.
    MappedPath m;
    const char *p = map_path(path, m);
    return p ? watch_real(p, real(p, flags, rest...)) : -1;
}

// The device paths are absolute, so `dirfd` has no bearing on them. Relative paths never match a
// mapped folder and are resolved against `dirfd` by the real call.
template <typename Fn, typename... Rest>
int openat_path(Fn *real, int dirfd, const char *path, int flags, Rest... rest)
{
    if (const DeviceDesc *d = device_by_path(path))
        return open_device(*d, flags);
    MappedPath m;
    const char *p = map_path(path, m);
    return p ? watch_real(p, real(dirfd, p, flags, rest...)) : -1;
}

// Functions whose first argument is a path, and whose other arguments
// pass through.
template <typename Fn, typename... Rest>
auto path_call(Fn *real, const char *path, Rest... rest)
{
    using R = decltype(real(path, rest...));
    MappedPath m;
    const char *p = map_path(path, m);
    // A mapped path that does not fit has already set errno to ENAMETOOLONG. The failure value
    // follows the wrapped function: null for fopen, -1 for the stat family and unlink.
    if (!p) {
        if constexpr (std::is_pointer_v<R>)
            return R{nullptr};
        else
            return R{-1};
    }
    return real(p, rest...);
}

// As path_call, for functions with one integer before the path: a directory descriptor, or the
// version number of the old stat entry points.
template <typename Fn, typename... Rest>
int lead_path_call(Fn *real, int lead, const char *path, Rest... rest)
{
    MappedPath m;
    const char *p = map_path(path, m);
    return p ? real(lead, p, rest...) : -1;
}

// Checks run in a fixed order: an unknown request gives ENOTTY, a null argument EFAULT, and only
// then are fault rules counted and the handler called. Calls refused by the first two checks
// therefore do not advance an "@N" count.
int device_ioctl(DevKind kind, int fd, unsigned long request, void *arg)
{
    ensure_init();
    const DeviceDesc &d = device_of(kind);
    const RequestRow *row = nullptr;
    // Only the low 32 bits count: a request code held in an int with its top bit set arrives
    // sign-extended on a 64-bit machine, so 0xffffffff80000001 has to match a row coded
    // 0x80000001.
    for (const RequestRow &r : requests_of(kind))
        if (r.code == static_cast<uint32_t>(request))
            row = &r;
    std::string note;
    int rc;
    if (!row) {
        rc = -ENOTTY;
    } else if (!arg) {
        rc = -EFAULT;
    } else {
        // Both names are counted before either result is used, so one call advances the group's
        // rules and the request's own. If both fail the same call, the group's errno is returned.
        const int group = d.fault_group ? fault_hit(d.fault_group) : 0;
        const int own = fault_hit(row->name);
        rc = group < 0 ? group : own < 0 ? own : row->fn(*row, fd, arg, note);
        // fault_bad_index is positive, so it does not stop the handler above. The index is altered
        // only after a dequeue that succeeded, when there is a buffer to alter.
        if (own == fault_bad_index && rc == 0)
            video_misnumber(arg, note);
    }
    log_call(d.log_name, row ? row->name : "unknown", true, request, rc < 0 ? -1 : rc, rc < 0 ? -rc : 0, note);
    return finish(rc);
}

long device_read(DevKind kind, int fd, void *buf, size_t count)
{
    ensure_init();
    const DeviceDesc &d = device_of(kind);
    std::string note;
    long rc;
    // Counted before the kind is checked, so a read on the ion or isp device also advances the
    // "read" rules, although it then ends in EINVAL unchanged by them.
    const int fault = fault_hit("read");
    if (kind != DevKind::video)
        rc = -EINVAL;
    else if (fault < 0)
        rc = fault;
    else
        rc = video_read(fd, buf, count, fault == fault_short_read, note);
    note = "count=" + std::to_string(count) + (note.empty() ? "" : " ") + note;
    log_call(d.log_name, "read", false, 0, rc < 0 ? -1 : rc, rc < 0 ? static_cast<int>(-rc) : 0, note);
    return finish(rc);
}

template <typename Fn, typename Off>
void *device_mmap(Fn *real, void *addr, size_t len, int prot, int flags, int fd, Off off)
{
    const DevKind kind = tracked_kind(fd);
    // Ordinary mappings, including anonymous ones with descriptor -1, leave before ensure_init, so
    // a mapping made during the set-up does not re-enter it.
    if (kind == DevKind::none || kind == DevKind::real_video)
        return real(addr, len, prot, flags, fd, off);
    ensure_init();
    // `err` is a positive errno here, hence the minus on fault_hit's result. Only pool descriptors
    // can be mapped: the video device answers EINVAL, ion and isp ENODEV, and neither consults the
    // "mmap" rules.
    int err = kind == DevKind::pool ? -fault_hit("mmap") : kind == DevKind::video ? EINVAL : ENODEV;
    void *p = MAP_FAILED;
    if (err == 0) {
        p = real(addr, len, prot, flags, fd, off);
        if (p == MAP_FAILED)
            err = errno;
        else
            pool_mapped(fd, p, len, static_cast<long long>(off));
    }
    const std::string note = "len=" + std::to_string(len) + " offset=" + std::to_string(off);
    log_call(kind == DevKind::video ? "video0"
             : kind == DevKind::isp ? "isp_char"
                                    : "ion",
             "mmap", false, 0, p == MAP_FAILED ? -1 : 0, err, note);
    // Set again after the log call, which may have changed errno, and needed for the refusals that
    // never reached the kernel.
    if (p == MAP_FAILED)
        errno = err;
    return p;
}

}  // namespace

std::span<const DeviceDesc> devices()
{
    return device_table;
}

// The comparison is exact, so another spelling such as "/dev//video0" is not recognised. A device
// left to the kernel gives null and is then opened like any other path.
const DeviceDesc *device_by_path(const char *path)
{
    if (!path)
        return nullptr;
    for (const DeviceDesc &d : device_table)
        if (strcmp(d.path, path) == 0)
            return config().simulates(d.kind) ? &d : nullptr;
    return nullptr;
}

const DeviceDesc &device_of(DevKind kind)
{
    for (const DeviceDesc &d : device_table)
        if (d.kind == kind)
            return d;
    return device_table[1];  // pool descriptors belong to the allocator
}

// Numbers outside the table are ignored, and tracked_kind reports them as none, so both functions
// accept any int.
void track_fd(int fd, DevKind kind)
{
    if (fd >= 0 && static_cast<size_t>(fd) < max_tracked_fds)
        fd_kinds[static_cast<size_t>(fd)].store(kind);
}

DevKind tracked_kind(int fd)
{
    if (fd < 0 || static_cast<size_t>(fd) >= max_tracked_fds)
        return DevKind::none;
    return fd_kinds[static_cast<size_t>(fd)].load(std::memory_order_relaxed);
}

bool is_fault_name(std::string_view name)
{
    // Accepted whichever devices are simulated, since they name calls and not a device's request.
    if (name == "mmap" || name == "read")
        return true;
    for (const DeviceDesc &d : device_table) {
        // A device left to the kernel has no faults on command.
        if (!config().simulates(d.kind))
            continue;
        // The five characters of "open:" are skipped and the rest must be the full path, as in
        // "open:/dev/video0". open_device builds the same string when it asks for a fault.
        if (name.starts_with("open:") && name.substr(5) == d.path)
            return true;
        if (d.fault_group && name == d.fault_group)
            return true;
        for (const RequestRow &r : requests_of(d.kind))
            if (name == r.name)
                return true;
    }
    return false;
}

}  // namespace camsim

using camsim::DevKind;
using camsim::lead_path_call;
using camsim::open_path;
using camsim::openat_path;
using camsim::path_call;
using camsim::tracked_kind;

// A macro because va_start has to run in the variadic function itself. It leaves a local `mode` in
// the caller, 0 when the flags say that no such argument was passed; reading one that is absent
// would be undefined.
#define MODE_ARG(flags)                              \
    mode_t mode = 0;                                 \
    if (camsim::wants_mode(flags)) {                 \
        va_list ap;                                  \
        va_start(ap, flags);                         \
        mode = static_cast<mode_t>(va_arg(ap, int)); \
        va_end(ap);                                  \
    }

#pragma GCC visibility push(default)
extern "C" {

int open(const char *path, int flags, ...)
{
    MODE_ARG(flags);
    return open_path(REAL(open), path, flags, mode);
}

// Each variant forwards to its own namesake, so that the large-file behaviour the program asked
// for is kept on 32-bit systems.
int open64(const char *path, int flags, ...)
{
    MODE_ARG(flags);
    return open_path(REAL(open64), path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    MODE_ARG(flags);
    return openat_path(REAL(openat), dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    MODE_ARG(flags);
    return openat_path(REAL(openat64), dirfd, path, flags, mode);
}

// Going to the real __open_2 keeps the C library's check that the flags do not call for a missing
// mode.
int __open_2(const char *path, int flags)
{
    return open_path(REAL(__open_2), path, flags);
}

int __open64_2(const char *path, int flags)
{
    return open_path(REAL(__open64_2), path, flags);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    return openat_path(REAL(__openat_2), dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    return openat_path(REAL(__openat64_2), dirfd, path, flags);
}

// The C library's fopen opens the file by an internal call that does not come through the open
// above, so the path has to be mapped here.
FILE *fopen(const char *path, const char *mode)
{
    return path_call(REAL(fopen), path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    return path_call(REAL(fopen64), path, mode);
}

int stat(const char *path, struct stat *buf) noexcept
{
    return path_call(REAL(stat), path, buf);
}

int stat64(const char *path, struct stat64 *buf) noexcept
{
    return path_call(REAL(stat64), path, buf);
}

int lstat(const char *path, struct stat *buf) noexcept
{
    return path_call(REAL(lstat), path, buf);
}

int lstat64(const char *path, struct stat64 *buf) noexcept
{
    return path_call(REAL(lstat64), path, buf);
}

int fstatat(int dirfd, const char *path, struct stat *buf, int flags) noexcept
{
    return lead_path_call(REAL(fstatat), dirfd, path, buf, flags);
}

int fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags) noexcept
{
    return lead_path_call(REAL(fstatat64), dirfd, path, buf, flags);
}

int __xstat(int ver, const char *path, struct stat *buf) noexcept
{
    return lead_path_call(REAL(__xstat), ver, path, buf);
}

int __xstat64(int ver, const char *path, struct stat64 *buf) noexcept
{
    return lead_path_call(REAL(__xstat64), ver, path, buf);
}

int __lxstat(int ver, const char *path, struct stat *buf) noexcept
{
    return lead_path_call(REAL(__lxstat), ver, path, buf);
}

int __lxstat64(int ver, const char *path, struct stat64 *buf) noexcept
{
    return lead_path_call(REAL(__lxstat64), ver, path, buf);
}

// Two integers stand before the path, which neither path_call nor lead_path_call fits, so the
// mapping is written out.
int __fxstatat(int ver, int dirfd, const char *path, struct stat *buf, int flags) noexcept
{
    camsim::MappedPath m;
    const char *p = camsim::map_path(path, m);
    return p ? REAL(__fxstatat)(ver, dirfd, p, buf, flags) : -1;
}

int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *buf, int flags) noexcept
{
    camsim::MappedPath m;
    const char *p = camsim::map_path(path, m);
    return p ? REAL(__fxstatat64)(ver, dirfd, p, buf, flags) : -1;
}

#if defined(__arm__)
int __stat64_time64(const char *path, void *buf) noexcept
{
    return path_call(REAL(__stat64_time64), path, buf);
}

int __lstat64_time64(const char *path, void *buf) noexcept
{
    return path_call(REAL(__lstat64_time64), path, buf);
}

int __fstatat64_time64(int dirfd, const char *path, void *buf, int flags) noexcept
{
    return lead_path_call(REAL(__fstatat64_time64), dirfd, path, buf, flags);
}
#endif

// Mapped like the open family, so that a file created under the root is also the one removed.
int unlink(const char *path) noexcept
{
    return path_call(REAL(unlink), path);
}

int unlinkat(int dirfd, const char *path, int flags) noexcept
{
    return lead_path_call(REAL(unlinkat), dirfd, path, flags);
}

// The device's own clean-up runs before the kernel's close: until then the number is still taken
// and no other thread can be given it by an open. Pool descriptors have no clean-up here and their
// closes are not logged.
int close(int fd)
{
    const DevKind kind = tracked_kind(fd);
    if (kind == DevKind::none)
        return REAL(close)(fd);
    // Forget the descriptor before the number can be given out again.
    camsim::track_fd(fd, DevKind::none);
    if (kind == DevKind::real_video)
        return REAL(close)(fd);
    if (kind == DevKind::video)
        camsim::video_close(fd);
    if (kind == DevKind::ion)
        camsim::ion_close(fd);
    const int rc = REAL(close)(fd);
    if (kind != DevKind::pool)
        camsim::log_call(camsim::device_of(kind).log_name, "close", false, 0, rc, rc < 0 ? errno : 0, {});
    return rc;
}

ssize_t read(int fd, void *buf, size_t count)
{
    const DevKind kind = tracked_kind(fd);
    // Pool descriptors are read by the kernel; simulated devices go to device_read, since their
    // descriptor is really "/dev/null" and would report end of file.
    if (kind == DevKind::none || kind == DevKind::pool || kind == DevKind::real_video)
        return REAL(read)(fd, buf, count);
    return camsim::device_read(kind, fd, buf, count);
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
    if (count > buflen)
        abort();  // what the fortified C library does on an overflow
    // Calls the read above, so fortified programs reach the simulated camera as well.
    return read(fd, buf, count);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    // Fetched as a pointer whatever the request, as the C library's own wrapper does; integer
    // arguments travel in the same slot.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // The kernel's answer; qemu-user would say ENOSYS for a request it does
    // not know before it looks at the descriptor.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    const DevKind kind = tracked_kind(fd);
    if (kind == DevKind::none || kind == DevKind::pool)
        return REAL(ioctl)(fd, request, arg);
    if (kind == DevKind::real_video)
        return camsim::real_video_ioctl(fd, request, arg);
    return camsim::device_ioctl(kind, fd, request, arg);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) noexcept
{
    return camsim::device_mmap(REAL(mmap), addr, len, prot, flags, fd, off);
}

// The offset type is a template parameter of device_mmap, so a 64-bit offset is not cut to the
// width of off_t on the way.
void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) noexcept
{
    return camsim::device_mmap(REAL(mmap64), addr, len, prot, flags, fd, off);
}

int munmap(void *addr, size_t len) noexcept
{
    const int rc = REAL(munmap)(addr, len);
    // Called for ordinary memory too, as the address alone does not tell whether a pool was mapped
    // there. A failed unmap leaves the records as they were.
    if (rc == 0)
        camsim::pool_unmapped(addr, len);
    return rc;
}

}  // extern "C"
#pragma GCC visibility pop

#include "entropy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mbedtls/entropy.h>

namespace {

// The call, not the C library's wrapper: a static program's C library may
// be newer than the kernel, and only the call's own ENOSYS says which it is.
// No flags: it waits until the kernel's pool is ready once, as a new key
// made at a camera's first boot must.
bool from_getrandom(unsigned char *buf, size_t len, bool &missing)
{
    while (len > 0) {
        const long n = syscall(SYS_getrandom, buf, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            missing = n < 0 && errno == ENOSYS;
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool from_urandom(unsigned char *buf, size_t len)
{
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (len > 0) {
        const ssize_t n = read(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    close(fd);
    return len == 0;
}

}  // namespace

int kernel_random(void * /*ctx*/, unsigned char *buf, size_t len)
{
    bool missing = false;
    if (from_getrandom(buf, len, missing))
        return 0;
    if (missing && from_urandom(buf, len))
        return 0;
    return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

int seed_random(mbedtls_ctr_drbg_context *drbg)
{
    static constexpr unsigned char who[] = "framepusher-tls";
    return mbedtls_ctr_drbg_seed(drbg, kernel_random, nullptr, who, sizeof who - 1);
}

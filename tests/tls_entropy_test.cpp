// ctest label: unit
// The kernel's random numbers for the HTTPS front: from getrandom, and
// from /dev/urandom where the kernel answers that it has no such call (the
// cameras' 3.4 kernels); any other failure of the call is a failure, never
// a quiet fallback. The call is answered through the linker (--wrap=syscall,
// CMakeLists.txt).

#include <gtest/gtest.h>

#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <mbedtls/entropy.h>

#include "entropy.h"

namespace {

enum class Kernel { has_getrandom, lacks_getrandom, getrandom_fails };
Kernel kernel = Kernel::has_getrandom;
int getrandom_calls = 0;

}  // namespace

extern "C" long __real_syscall(long number, ...);
extern "C" long __wrap_syscall(long number, ...);
extern "C" long __wrap_syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    void *buf = va_arg(ap, void *);
    const size_t len = va_arg(ap, size_t);
    const unsigned flags = va_arg(ap, unsigned);
    va_end(ap);
    if (number == SYS_getrandom) {
        ++getrandom_calls;
        if (kernel != Kernel::has_getrandom) {
            errno = kernel == Kernel::lacks_getrandom ? ENOSYS : EFAULT;
            return -1;
        }
    }
    return __real_syscall(number, buf, len, flags);
}

namespace {

TEST(TlsEntropy, FromGetrandomOrUrandomWhereTheKernelHasNone)
{
    const struct {
        const char *what;
        Kernel kernel;
        int result;
    } cases[] = {
        {"a kernel with getrandom", Kernel::has_getrandom, 0},
        {"a 3.4 kernel: ENOSYS, so /dev/urandom", Kernel::lacks_getrandom, 0},
        {"getrandom failing otherwise", Kernel::getrandom_fails, MBEDTLS_ERR_ENTROPY_SOURCE_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kernel = c.kernel;
        getrandom_calls = 0;
        std::array<uint8_t, 64> a{}, b{};
        EXPECT_EQ(kernel_random(nullptr, a.data(), a.size()), c.result);
        EXPECT_EQ(kernel_random(nullptr, b.data(), b.size()), c.result);
        EXPECT_EQ(getrandom_calls, 2) << "the call is asked each time";
        if (c.result == 0) {
            // 64 random bytes are all zero, or twice the same, once in 2^512.
            EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](uint8_t v) { return v != 0; }));
            EXPECT_NE(a, b);
        }
    }
    kernel = Kernel::has_getrandom;
}

}  // namespace

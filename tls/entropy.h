// The kernel's random numbers for the TLS library: getrandom, or
// /dev/urandom on kernels without it (before Linux 3.17, as on the cameras'
// 3.4 kernels, the call answers ENOSYS).
#pragma once

#include <stddef.h>

#include <mbedtls/ctr_drbg.h>

// Fills `buf` with `len` bytes; 0, or the library's entropy error code.
// The signature is the library's entropy callback's (`ctx` is unused).
int kernel_random(void *ctx, unsigned char *buf, size_t len);

// Seeds `drbg` (initialised by the caller) from the kernel; 0 or the
// library's error code.
int seed_random(mbedtls_ctr_drbg_context *drbg);

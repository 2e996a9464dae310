// The functions that the library overrides, as the next object in the
// lookup order (normally the C library) provides them. Each is looked up
// once, on first use.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

namespace camsim {

[[noreturn]] void die_missing_symbol(const char *name);

template <typename Fn>
Fn *next_symbol(const char *name)
{
    void *p = dlsym(RTLD_NEXT, name);
    if (!p)
        die_missing_symbol(name);
    return reinterpret_cast<Fn *>(p);
}

}  // namespace camsim

// REAL(open) is the C library's open, of the type of our own declaration.
#define REAL(fn)                                                                 \
    ([]() {                                                                      \
        static auto *const real_fn = ::camsim::next_symbol<decltype(::fn)>(#fn); \
        return real_fn;                                                          \
    }())

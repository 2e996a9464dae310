// ctest label: unit
// safe_malloc: memory, or the end of the process with its message.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "alloc.h"

extern "C" const char *__asan_default_options();
// Lets malloc report failure under ASan too, for safe_malloc's exit path.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

TEST(SafeMallocDeathTest, ReturnsMemoryOrEndsTheProcess)
{
    void *p = safe_malloc(100);
    ASSERT_NE(p, nullptr);
    memset(p, 0xA5, 100);
    free(p);

    volatile size_t too_much = SIZE_MAX - 4096;
    // The last line (ASan warns about the size before it).
    EXPECT_EXIT(safe_malloc(too_much), testing::ExitedWithCode(255), "(^|\n)safe_malloc failed\n$");
}

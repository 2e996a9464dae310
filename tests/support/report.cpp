/*
 * Turns a message into a GoogleTest failure that lets the test continue, or a stderr line.
 */
#include "support/report.h"

#if FP_TEST_WITH_GTEST
#include <gtest/gtest.h>
#else
#include <cstdio>
#endif

namespace fp_test {

void report_failure(const std::string &message)
{
#if FP_TEST_WITH_GTEST
    ADD_FAILURE() << message;
#else
    fprintf(stderr, "fp_test: %s\n", message.c_str());
#endif
}

}  // namespace fp_test

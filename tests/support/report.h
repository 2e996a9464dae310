// How the support library reports a failure: a test failure where GoogleTest
// is linked (the tests), a line on standard error elsewhere (the benchmarks,
// which are also built without the tests).
#pragma once

#include <string>

namespace fp_test {

void report_failure(const std::string &message);

}  // namespace fp_test

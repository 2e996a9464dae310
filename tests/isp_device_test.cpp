#include <gtest/gtest.h>
#include "fake_isp_driver.h"
TEST(Placeholder, Builds) {}

// ctest label: unit
#include <gtest/gtest.h>
#include <jpeglib.h>

TEST(Build, LibjpegIsApi62)
{
    EXPECT_EQ(JPEG_LIB_VERSION, 62);
}

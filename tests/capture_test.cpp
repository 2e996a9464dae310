// ctest label: unit
// Acquisition by read, and what a frame costs in allocations, run in-process
// on the program's capture code.
#include "support/chunk_list.h"
#include "support/frames.h"
#include "support/program_state.h"

#include "alloc.h"
#include "stream_out.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

using fp_test::planar_frame_bytes;
using fp_test::random_frame;

TEST(GrabOne, DeviceWithoutFrameIoLeavesPackedFrameAlone)
{
    std::vector<uint8_t> packed(12, 0x5a);
    yuvp_buf = packed.data();
    grab_cap.capabilities = V4L2_CAP_VIDEO_CAPTURE;
    grab_one();
    EXPECT_EQ(packed, std::vector<uint8_t>(12, 0x5a));
}

// Found in review: the packed frame's size was computed in size_t, which
// wraps on the camera's 32-bit process for formats that the planar size check
// lets through; the size is exact in 64 bits. A later review found that set-up
// took pictures the compressor refuses (a side of 0, or over 65500 pixels),
// so the response header went out and the first frame ended the process with
// the library's status 1; and that a format too large to address was refused
// as one that "does not hold a YUV 4:2:0 frame". Each is refused at set-up
// with its own reason; where a format has several, the first in this order:
// the frame's buffer, the address space, the picture's sides.
TEST(Format, EveryFormatTheProgramCannotStreamIsRefusedWithItsReason)
{
    enum class Why { none, short_frame, address, sides };
    struct Case {
        const char *name;
        uint32_t width, height, bytesperline;
        int is_full;
    };
    const Case cases[] = {
        {"the camera's own", 1280, 720, 1920, 0},
        {"the camera's own at full size", 1280, 720, 1920, 1},
        {"the largest sides at full size", 65500, 2, 98250, 1},
        {"a frame its lines do not hold", 64, 32, 64, 1},
        {"0 x 0", 0, 0, 0, 1},
        {"one line at half size", 640, 1, 960, 0},
        {"one column at half size", 1, 480, 2, 0},
        {"one line at full size", 640, 1, 960, 1},
        {"wider than JPEG takes", 65501, 2, 98252, 1},
        {"wider than JPEG takes at half size", 131002, 2, 196503, 0},
        {"taller than JPEG takes", 2, 65501, 3, 1},
        {"a frame of 4 GiB", 1, 0x7ffffff0, 2, 1},
        {"no chroma planes: the frame is the luma alone", 1, 0x7ffffff0, 1, 1},
        {"an odd width: one chroma sample per row pair", 3, 0x1ffffff0, 4, 1},
        {"30000 x 30000", 30000, 30000, 45000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t w = c.is_full ? c.width : c.width / 2, h = c.is_full ? c.height : c.height / 2;
        EXPECT_EQ(packed_frame_size(c.width, c.height, c.is_full).bytes, w * h * 3);
        // The reason, judged on its own from the sizes.
        const uint64_t planar = uint64_t{c.width} * c.height + 2 * uint64_t{c.width / 2} * (c.height / 2);
        const uint64_t frame = uint64_t{c.bytesperline} * c.height;
        const Why why = frame < planar                                 ? Why::short_frame
                        : frame > INT32_MAX || w * h * 3 > PTRDIFF_MAX ? Why::address
                        : w == 0 || h == 0 || w > 65500 || h > 65500   ? Why::sides
                                                                       : Why::none;
        const std::string format = "/dev/video0: format " + std::to_string(c.width) + "x" + std::to_string(c.height);
        const std::string message[] = {
            "",
            format + " with " + std::to_string(c.bytesperline) + " bytes per line does not hold a YUV 4:2:0 frame\n",
            format + " is larger than this process can address (" + std::to_string(frame) + " bytes a frame, " +
                std::to_string(w * h * 3) + " a picture)\n",
            format + " gives a " + std::to_string(w) + "x" + std::to_string(h) +
                " picture; JPEG takes 1 to 65500 pixels a side\n",
        };
        grab_cap.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        grab_fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
        grab_fmt.fmt.pix.width = c.width;
        grab_fmt.fmt.pix.height = c.height;
        grab_fmt.fmt.pix.bytesperline = c.bytesperline;
        testing::internal::CaptureStderr();
        EXPECT_EQ(grab_format_usable(c.is_full), why == Why::none);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message[static_cast<int>(why)]);
    }
}

// Found in review: the heap setting asked for a 4 MiB mapping threshold, which
// older 32-bit C libraries refuse (their limit is 512 KiB); the refusal went
// unseen, and the trim setting then fixed the threshold at 128 KiB, so a block
// of the compressor's working memory between the two would be mapped and
// unmapped every frame. Such a library is stood in for through the linker
// (mallopt refusing more than 512 KiB); with either, the setting is taken and
// such a block comes from the heap. The older library first: the threshold
// that a setting leaves stays for the next.
int mallopt_limit = 0;  // 0: the library's own answer

TEST(Heap, TheSettingIsTakenAndLargeWorkingBlocksStayInTheHeap)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator has no mapping threshold";
#else
    for (const int limit : {512 << 10, 0}) {
        SCOPED_TRACE(limit ? "a library that takes at most 512 KiB" : "this library");
        mallopt_limit = limit;
        EXPECT_TRUE(keep_heap_between_frames());
        const size_t mapped_before = mallinfo2().hblks;
        void *block = malloc(384 << 10);  // above 128 KiB, below 512 KiB
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(mallinfo2().hblks, mapped_before) << "the block has a mapping of its own";
        free(block);
    }
    mallopt_limit = 0;
#endif
}

// Read mode against a packet socket: every read returns one packet, so a
// short frame followed by a whole one is exactly reproducible.
class ReadMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        grab_cap.capabilities = V4L2_CAP_READWRITE | V4L2_CAP_STREAMING;
        grab_fmt.fmt.pix.width = 4;
        grab_fmt.fmt.pix.height = 2;
        grab_size = 12;
        yuvp_full = 0;
        grab_buf = frame.data();
        yuvp_buf = packed.data();
        grab_fd = fds[0];
    }
    void TearDown() override
    {
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    void send(std::vector<uint8_t> bytes)
    {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    int fds[2] = {-1, -1};
    std::vector<uint8_t> frame = std::vector<uint8_t>(12);
    std::vector<uint8_t> packed = std::vector<uint8_t>(6);
};

TEST_F(ReadMode, ShortReadIsReportedAndReadAgain)
{
    send({1, 1, 1, 1, 1, 1});
    send({0, 4, 8, 12, 16, 20, 24, 28, 100, 101, 200, 201});
    testing::internal::CaptureStderr();
    grab_one();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read 6, expected 12\n");
    EXPECT_EQ(packed, (std::vector<uint8_t>{10, 100, 200, 18, 101, 201}));
}

TEST_F(ReadMode, ReadThatKeepsFailingEndsTheProcess)
{
    // A descriptor open for writing only: every read fails at once.
    grab_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(grab_fd, 0);
    std::string expected;
    for (int i = 0; i < read_failures_max; i++)
        expected += "read -1, expected 12\n";
    expected += "read: Bad file descriptor\n";
    EXPECT_EXIT(grab_one(), testing::ExitedWithCode(255), "^" + expected + "$");
    close(grab_fd);
}

TEST_F(ReadMode, ShortReadsHaveNoLimit)
{
    for (int i = 0; i < 2 * read_failures_max; i++) {
        send({1, 1, 1, 1});
        send({2, 2, 2, 2, 2, 2, 2, 2, 9, 9, 8, 8});
        testing::internal::CaptureStderr();
        grab_one();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "read 4, expected 12\n");
    }
    EXPECT_EQ(packed, (std::vector<uint8_t>{2, 9, 8, 2, 9, 8}));
}

TEST_F(ReadMode, DeviceAtEndOfFileEndsTheProcess)
{
    close(fds[1]);
    fds[1] = -1;
    std::string expected;
    for (int i = 0; i < read_failures_max; i++)
        expected += "read 0, expected 12\n";
    expected += "read: end of file\n";
    EXPECT_EXIT(grab_one(), testing::ExitedWithCode(255), "^" + expected + "$");
}

// Every frame allocates its chunks and nothing else: the program's own calls
// to malloc are counted through the linker (the library's are its own).
size_t mallocs = 0;

TEST_F(ReadMode, EachFrameAllocatesOnlyItsChunks)
{
    constexpr int w = 160, h = 120;  // noise: a picture of several chunks
    packed.resize(fp_program::set_capture_format(w, h, true));
    grab_size = static_cast<int32_t>(planar_frame_bytes(w, h));
    frame.resize(planar_frame_bytes(w, h));
    grab_buf = frame.data();
    yuvp_buf = packed.data();
    fflush(stdout);
    const int saved_stdout = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, 1);
    for (unsigned i = 0; i < 3; i++) {
        send(random_frame(w, h, i));
        mallocs = 0;
        grab_one();
        write_jpeg();
        const size_t counted = mallocs;
        EXPECT_GT(fp_test::chunks_of_list().size(), 1u);
        EXPECT_EQ(counted, fp_test::chunks_of_list().size()) << "frame " << i;
    }
    fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    close(null_fd);
}

}  // namespace

extern "C" {
void *__real_malloc(size_t size);
void *__wrap_malloc(size_t size);
int __real_mallopt(int param, int value);
int __wrap_mallopt(int param, int value);
}

int __wrap_mallopt(int param, int value)
{
    if (param == M_MMAP_THRESHOLD && mallopt_limit != 0 && value > mallopt_limit)
        return 0;
    return __real_mallopt(param, value);
}

void *__wrap_malloc(size_t size)
{
    mallocs++;
    return __real_malloc(size);
}

// ctest label: unit
// write_jpeg and the response header, linked with the program's output
// module. fwrite is wrapped at link time by a fake that can accept fewer
// bytes than asked, so short writes can be replayed.

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "support/chunk_list.h"
#include "support/jpeg.h"
#include "support/multipart.h"
#include "support/program_state.h"

#include "stream_out.h"

namespace {

// Per-call limits for the fake fwrite on standard output; empty means pass
// everything through.
std::deque<size_t> fwrite_limits;
std::vector<size_t> fwrite_requests;

}  // namespace

extern "C" {
size_t __real_fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream);
size_t __wrap_fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream);
}

size_t __wrap_fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream)
{
    if (stream != stdout)
        return __real_fwrite(ptr, size, nmemb, stream);
    fwrite_requests.push_back(size * nmemb);
    if (fwrite_limits.empty())
        return __real_fwrite(ptr, size, nmemb, stream);
    size_t n = std::min(nmemb, fwrite_limits.front());
    fwrite_limits.pop_front();
    return __real_fwrite(ptr, size, n, stream);
}

namespace {

// Collects what the process writes on standard output meanwhile.
class StdoutCapture {
public:
    StdoutCapture()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
    }
    std::string finish()
    {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        std::string text;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = ::fread(buf, 1, sizeof buf, file_)) > 0)
            text.append(buf, n);
        fclose(file_);
        return text;
    }

private:
    int saved_;
    FILE *file_;
};

// A full-size packed frame, sized as the capture set-up sizes it.
void set_frame(std::vector<unsigned char> &frame, int width, int height)
{
    EXPECT_EQ(fp_program::set_packed_format(width, height, true), frame.size());
    yuvp_buf = frame.data();
}

std::string part_for(const std::vector<unsigned char> &jpeg)
{
    return std::string(fp_test::part_prefix) + std::to_string(jpeg.size()) + "\r\n\r\n" +
           std::string(jpeg.begin(), jpeg.end()) + "\r\n";
}

struct FrameCase {
    const char *name;
    int width, height;
    unsigned noise;
};
constexpr FrameCase frame_cases[] = {
    {"one chunk", 16, 8, 0},
    {"several chunks", 160, 120, 32},
    {"many chunks", 320, 240, 64},
};

}  // namespace

TEST(ResponseHeader, IsTheMultipartHeaderAndABlankLine)
{
    StdoutCapture out;
    write_response_header();
    const std::string text = out.finish();
    EXPECT_EQ(text, fp_test::response_header);
}

TEST(WriteJpeg, WritesOnePartWithTheExactLengthOfTheFrame)
{
    for (const FrameCase &c : frame_cases) {
        SCOPED_TRACE(c.name);
        auto frame = fp_test::make_frame(c.width, c.height, c.noise);
        set_frame(frame, c.width, c.height);
        const std::vector<unsigned char> oracle = fp_test::encode_with_mem_dest(frame, c.width, c.height);

        StdoutCapture out;
        write_jpeg();
        const std::string text = out.finish();

        EXPECT_EQ(text, part_for(oracle));
        EXPECT_EQ(text.find("--ipcamera--"), std::string::npos);
        const size_t body = text.find("\r\n\r\n") + 4;
        const fp_test::Decoded d =
            fp_test::decode(std::vector<unsigned char>(text.begin() + static_cast<ptrdiff_t>(body), text.end() - 2));
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
    }
}

TEST(WriteJpeg, PartsFollowOneAnotherDirectly)
{
    auto a = fp_test::make_frame(160, 120, 32);
    auto b = fp_test::make_frame(48, 32, 8);
    StdoutCapture out;
    set_frame(a, 160, 120);
    write_jpeg();
    set_frame(b, 48, 32);
    write_jpeg();
    const std::string text = out.finish();
    EXPECT_EQ(text, part_for(fp_test::encode_with_mem_dest(a, 160, 120)) +
                        part_for(fp_test::encode_with_mem_dest(b, 48, 32)));
}

TEST(WriteJpeg, ContinuesShortWritesWithoutLosingOrRepeatingBytes)
{
    struct Case {
        const char *name;
        std::deque<size_t> limits;  // bytes accepted by successive calls
    };
    const Case cases[] = {
        {"a byte at a time at first", {1, 1, 1, 1, 1}},
        {"one short of each chunk", {3999, 3999, 3999, 3999}},
        {"alternating", {1, 2000, 3, 2000, 7, 1500, 1}},
    };
    auto frame = fp_test::make_frame(320, 240, 64);
    set_frame(frame, 320, 240);
    const std::vector<unsigned char> oracle = fp_test::encode_with_mem_dest(frame, 320, 240);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fwrite_limits = c.limits;
        fwrite_requests.clear();

        StdoutCapture out;
        write_jpeg();
        const std::string text = out.finish();

        EXPECT_EQ(text, part_for(oracle));
        EXPECT_TRUE(fwrite_limits.empty()) << "not every short write was replayed";
        // More calls than chunks: the short ones were continued.
        EXPECT_GT(fwrite_requests.size(), fp_test::chunks_of_list().size());
    }
}

// Standard output becomes a pipe nobody reads any more, as when the web
// server has gone away; SIGPIPE is ignored, so writes fail. For the child
// of a death test.
static void write_to_a_gone_viewer()
{
    int p[2];
    if (pipe(p) != 0)
        _exit(2);
    close(p[0]);
    dup2(p[1], STDOUT_FILENO);
    signal(SIGPIPE, SIG_IGN);
}

TEST(WriteJpegDeathTest, FailingWriteEndsTheProcessWithFwriteAndTheErrorText)
{
    auto frame = fp_test::make_frame(320, 240, 64);
    set_frame(frame, 320, 240);
    fwrite_limits.clear();
    const std::string message = std::string("^fwrite: ") + strerror(EPIPE) + "\n$";
    EXPECT_EXIT(
        {
            write_to_a_gone_viewer();
            for (int i = 0; i < 20; i++)
                write_jpeg();
            _exit(3);  // the failure went unnoticed
        },
        testing::ExitedWithCode(255), message);
}

// Found by the device-fault run: in streaming mode standard output is
// flushed before every wait for a frame, and a failed flush empties the stdio
// buffer, so a part smaller than the buffer was always taken whole by fwrite
// and a viewer gone with SIGPIPE ignored went unnoticed for ever.
TEST(WriteJpegDeathTest, AViewerGoneIsNoticedAlsoWhenEveryPartFitsTheBuffer)
{
    for (const FrameCase &c : frame_cases) {
        SCOPED_TRACE(c.name);
        auto frame = fp_test::make_frame(c.width, c.height, c.noise);
        set_frame(frame, c.width, c.height);
        fwrite_limits.clear();
        EXPECT_EXIT(
            {
                write_to_a_gone_viewer();
                for (int i = 0; i < 20; i++) {
                    write_jpeg();
                    fflush(stdout);  // as the acquisition does before it waits
                }
                _exit(3);  // the viewer's leaving went unnoticed
            },
            testing::ExitedWithCode(255), std::string("^fwrite: ") + strerror(EPIPE) + "\n$");
    }
}

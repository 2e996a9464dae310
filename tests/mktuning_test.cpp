// ctest label: unit
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

#include "support/tuning_bytes.h"

namespace {

// Runs the mktuning program as a child process on short descriptions and checks its exit status,
// its messages and the exact bytes it writes. Each test hands text to mktuning(), which passes it
// through temporary files and returns a ToolRun. Accepted descriptions are compared byte for byte
// with tool_cases; bad ones must exit with 1 and name the line.
struct ToolRun {
    int status;
    std::string err;
    Bytes out;
};

// Runs the tool (through the emulator in the cross build) on a description.
ToolRun mktuning(const std::string &description)
{
    std::string desc = temp_path("desc.txt");
    std::string out = temp_path("out.conf");
    std::string err = temp_path("err.txt");
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the tool opens it.
    std::ofstream(desc) << description;
    std::string cmd = std::string(FP_EMULATOR) + " " FP_BUILD_DIR "/tools/mktuning " + desc + " " + out + " 2>" + err;
    int rc = system(cmd.c_str());
    // system() returns a wait status, not an exit code; -1 stands for anything but a normal exit,
    // so it matches neither expected status.
    ToolRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, {}, {}};
    std::ifstream e(err);
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    std::ifstream o(out, std::ios::binary);
    r.out.assign(std::istreambuf_iterator<char>(o), {});
    unlink(desc.c_str());
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

struct ToolCase {
    const char *name;
    const char *description;
    Bytes expected;
};

// Ids and sizes are little-endian, and block adds the 4 header bytes to the size: 5 payload bytes
// give 9. In the overwrite row, 44 33 22 11 repeats, then payload bytes 2 to 4 become 0.
const ToolCase tool_cases[] = {
    {"block with a byte fill", "block 0 3 byte 0xab\n", {0, 0, 7, 0, 0xab, 0xab, 0xab}},
    {"empty block, comments, blank lines", "# c\n\nblock 0x1b 0  # script\n", {0x1b, 0, 4, 0}},
    {"u16 values cycle and are cut at the end", "block 1 5 u16 0x0102 3\n", {1, 0, 9, 0, 0x02, 0x01, 3, 0, 0x02}},
    {"u16ramp", "block 2 6 u16ramp 10 5\n", {2, 0, 10, 0, 10, 0, 15, 0, 20, 0}},
    {"u32 and overwrite",
     "block 3 8 u32 0x11223344\nat 2 3 byte 0\n",
     {3, 0, 12, 0, 0x44, 0x33, 0, 0, 0, 0x33, 0x22, 0x11}},
    {"ramp", "block 4 3 ramp\n", {4, 0, 7, 0, 1, 2, 3}},
    {"raw size field and a gap", "raw 5 2 0\ngap 2 byte 0xee\n", {5, 0, 2, 0, 0xee, 0xee}},
    {"catalogue sizes", "block 0x06 max zero\nblock 0x0e min byte 1\n", cat({block(6, 18, 0), block(0x0e, 2, 1)})},
};

TEST(Mktuning, WritesWhatTheDescriptionSays)
{
    for (const ToolCase &c : tool_cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = mktuning(c.description);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

TEST(Mktuning, RejectsABadDescriptionNamingTheLine)
{
    // The first line is valid in each text and the second is refused, so the expected 2 shows that
    // lines are counted. In the third, 2 bytes at offset 3 would end at 5, past the 4-byte
    // payload.
    const char *bad[] = {"block 0 4 zero\nblok 1 2\n", "block 0 4 zero\nblock 1 x\n", "block 0 4 zero\nat 3 2 zero\n",
                         "block 0 4 zero\nblock 1 2 u16 0x10000\n", "block 0 4 zero\nblock 0x19 max\n"};
    for (const char *d : bad) {
        SCOPED_TRACE(d);
        ToolRun r = mktuning(d);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("desc.txt:2: "), std::string::npos) << r.err;
    }
}

}  // namespace

// ctest label: unit
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "support/fake_isp_driver.h"
#include "isp_device.h"
#include "support/tuning_bytes.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Standard error is captured while a pack is applied; a sanitizer report
// made meanwhile goes to the original one instead, so that it is seen.
const bool report_to_real_stderr = [] {
    // Runs during static initialisation, before a test can redirect descriptor 2, so the duplicate
    // keeps pointing at the original standard error. The sanitizer interface takes the descriptor
    // as a pointer, hence the two casts.
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(dup(2))));
    return true;
}();
#endif

// Never zero, so a zero in a record shows padding and not payload.
Bytes ramp(size_t n)
{
    // The values run from 1 to 251 and then repeat, so expected numbers can be read off the
    // position: bytes 40 to 43 are 0x29 to 0x2c, which is the little-endian word 0x2c2b2a29
    // expected in the 44-byte mask case.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i % 251 + 1);
    return b;
}

// Behind every pack: bytes that start no pack and that a driver record
// must never pick up.
const Bytes trailer(64, 0xEE);

// Outcome of one call of isp_apply_conf_pack: its result, the errno it left, what it wrote on
// standard error, and the calls the fake driver recorded.
struct Applied {
    int rc;
    int err;
    std::string lines;
    std::vector<FakeIspCall> calls;
};

// Applies one pack of an existing file against a freshly reset fake driver. The recorded calls are
// copied out, so a later run, which resets the driver again, leaves earlier results intact.
Applied apply_file(const std::string &path, int pack)
{
    fake_isp_reset();
    testing::internal::CaptureStderr();
    // Cleared so that a value left by an earlier call cannot pass for the result of this one.
    errno = 0;
    int rc = isp_apply_conf_pack(path.c_str(), pack);
    // Taken before the captured text is fetched, since reading that back does file work of its own
    // that may change errno.
    int err = errno;
    std::string lines = testing::internal::GetCapturedStderr();
    return {rc, err, lines, fake_isp.calls};
}

// Goes through a real temporary file, because the function under test takes a path. The file is
// removed once the pack has been applied; the trailer is left to the caller, as some tests need
// the file to end exactly at the last block.
Applied apply_conf(const Bytes &file, int pack = 0)
{
    std::string path = write_temp("isp.conf", file);
    Applied a = apply_file(path, pack);
    unlink(path.c_str());
    return a;
}

// Turns the recorded command codes into names, in call order, so that a mismatch prints readable
// lists. A code that is not documented gets a placeholder instead of being dropped, which keeps
// the positions equal to those in the calls.
std::vector<std::string> names_of(const std::vector<FakeIspCall> &calls)
{
    std::vector<std::string> names;
    for (const FakeIspCall &c : calls) {
        const DocumentedCommand *doc = documented_by_code(c.code);
        names.push_back(doc != nullptr ? doc->name : "unknown code");
    }
    return names;
}

// What the driver must have read for a sub-block at `offset`: the bytes the
// payload holds for it, then zeros up to the record's size.
Bytes expected_record(const Bytes &payload, size_t offset, size_t record)
{
    // The record starts as zeros and only its front is overwritten. With a payload of 1783 bytes,
    // the second noise stage at offset 1782 has 1 byte of its own, followed by 481 zeros up to its
    // record size of 482.
    Bytes r(record, 0);
    size_t have = payload.size() > offset ? payload.size() - offset : 0;
    // The smaller count is copied, so a payload longer than the record is cut off at the record's
    // size. The offset may be at most the payload's size, or the start iterator would be out of
    // range.
    std::copy_n(payload.begin() + static_cast<long>(offset), std::min(have, record), r.begin());
    return r;
}

// The first block of every pack below: block 0x00, applied whole.
const Bytes blc_block = block(0x00, ramp(182));
// The block length includes a header of 4 bytes: 182 + 4 = 186. Tests put these lines before those
// of the block they are about.
const std::string blc_lines =
    "[isp_conf] pack=0 id=0x0 len=182 (block=186)\n"
    "[isp_conf] pack=0 hdr id=0x00 size=186 (block=186 payload=182)\n";

struct Call {
    const char *name;
    int offset;  // of the record in the payload; -1 when it is not from the payload
};

// One block placed behind the first one. The lines and calls listed here are only those this block
// adds; the test puts those of block 0x00 in front.
struct SectionCase {
    const char *name;
    uint16_t id;
    size_t payload_bytes;
    std::string lines;
    std::vector<Call> calls;
};

// Payload lengths on either side of the points where a sub-block starts or stops being applied. At
// 11 bytes the frame rate, at offset 8 and needing 4, has 3 and is skipped; at 12 it is sent. A
// payload below the known minimum brings a warning but does not stop the sub-blocks that do fit.
// The noise stages need only 1 byte, so 1783 bytes send the second stage and 1782 do not. The
// sensor fps call follows block 0x14 even when its payload is empty.
const SectionCase section_cases[] = {
    {"hist/exposure empty",
     0x14,
     0,
     "[isp_conf] pack=0 id=0x14 len=0 (block=4)\n"
     "[isp_conf] warning: id=0x14 payload=0 smaller than known minimum 180\n"
     "[isp_conf] pack=0 hdr id=0x14 size=4 (block=4 payload=0)\n"
     "[skip] pack0 id=0x14 off=0x0 need=1 have=0\n"
     "[skip] pack0 id=0x14 off=0x2 need=1 have=0\n"
     "[skip] pack0 id=0x14 off=0x4 need=1 have=0\n"
     "[skip] pack0 id=0x14 off=0x6 need=1 have=0\n"
     "[skip] pack0 id=0x14 off=0x8 need=4 have=0\n"
     "[skip] pack0 id=0x14 off=0x20 need=1 have=0\n",
     {{"ak_isp_set_sensor_fps", -1}}},
    {"hist/exposure 11 bytes",
     0x14,
     11,
     "[isp_conf] pack=0 id=0x14 len=11 (block=15)\n"
     "[isp_conf] warning: id=0x14 payload=11 smaller than known minimum 180\n"
     "[isp_conf] pack=0 hdr id=0x14 size=15 (block=15 payload=11)\n"
     "[skip] pack0 id=0x14 off=0x8 need=4 have=3\n"
     "[skip] pack0 id=0x14 off=0x20 need=1 have=0\n",
     {{"ak_isp_set_raw_hist_attr", 0},
      {"ak_isp_set_rgb_hist_attr", 2},
      {"ak_isp_set_yuv_hist_attr", 4},
      {"ak_isp_set_exp_type", 6},
      {"ak_isp_set_sensor_fps", -1}}},
    {"hist/exposure 12 bytes",
     0x14,
     12,
     "[isp_conf] pack=0 id=0x14 len=12 (block=16)\n"
     "[isp_conf] warning: id=0x14 payload=12 smaller than known minimum 180\n"
     "[isp_conf] pack=0 hdr id=0x14 size=16 (block=16 payload=12)\n"
     "[skip] pack0 id=0x14 off=0x20 need=1 have=0\n",
     {{"ak_isp_set_raw_hist_attr", 0},
      {"ak_isp_set_rgb_hist_attr", 2},
      {"ak_isp_set_yuv_hist_attr", 4},
      {"ak_isp_set_exp_type", 6},
      {"ak_isp_set_frame_rate", 8},
      {"ak_isp_set_sensor_fps", -1}}},
    {"hist/exposure full",
     0x14,
     236,
     "[isp_conf] pack=0 id=0x14 len=236 (block=240)\n"
     "[isp_conf] pack=0 hdr id=0x14 size=240 (block=240 payload=236)\n",
     {{"ak_isp_set_raw_hist_attr", 0},
      {"ak_isp_set_rgb_hist_attr", 2},
      {"ak_isp_set_yuv_hist_attr", 4},
      {"ak_isp_set_exp_type", 6},
      {"ak_isp_set_frame_rate", 8},
      {"ak_isp_set_ae_attr", 32},
      {"ak_isp_set_sensor_fps", -1}}},
    {"mask 20 bytes",
     0x18,
     20,
     "[isp_conf] pack=0 id=0x18 len=20 (block=24)\n"
     "[isp_conf] warning: id=0x18 payload=20 smaller than known minimum 32\n"
     "[isp_conf] pack=0 hdr id=0x18 size=24 (block=24 payload=20)\n"
     "[skip] pack0 id=0x18 off=0x10 need=16 have=4\n"
     "[skip] pack0 id=0x18 off=0x20 need=4 have=0\n"
     "[skip] pack0 id=0x18 off=0x24 need=4 have=0\n",
     {{"ak_isp_set_main_chan_mask_area", 0}}},
    {"mask 36 bytes",
     0x18,
     36,
     "[isp_conf] pack=0 id=0x18 len=36 (block=40)\n"
     "[isp_conf] pack=0 hdr id=0x18 size=40 (block=40 payload=36)\n"
     "[skip] pack0 id=0x18 off=0x24 need=4 have=0\n",
     {{"ak_isp_set_main_chan_mask_area", 0}, {"ak_isp_set_sub_chan_mask_area", 16}, {"ak_isp_set_mask_color", 32}}},
    {"mask 39 bytes",
     0x18,
     39,
     "[isp_conf] pack=0 id=0x18 len=39 (block=43)\n"
     "[isp_conf] pack=0 hdr id=0x18 size=43 (block=43 payload=39)\n"
     "[skip] pack0 id=0x18 off=0x24 need=4 have=3\n",
     {{"ak_isp_set_main_chan_mask_area", 0}, {"ak_isp_set_sub_chan_mask_area", 16}, {"ak_isp_set_mask_color", 32}}},
    {"mask 40 bytes: reserved 0",
     0x18,
     40,
     "[isp_conf] pack=0 id=0x18 len=40 (block=44)\n"
     "[isp_conf] pack=0 hdr id=0x18 size=44 (block=44 payload=40)\n"
     "[isp_conf] pack=0 id=0x18 captura=673654309 (reservado=0x00000000) -- omitido\n",
     {{"ak_isp_set_main_chan_mask_area", 0}, {"ak_isp_set_sub_chan_mask_area", 16}, {"ak_isp_set_mask_color", 32}}},
    {"mask 44 bytes: reserved from the payload",
     0x18,
     44,
     "[isp_conf] pack=0 id=0x18 len=44 (block=48)\n"
     "[isp_conf] pack=0 hdr id=0x18 size=48 (block=48 payload=44)\n"
     "[isp_conf] pack=0 id=0x18 captura=673654309 (reservado=0x2c2b2a29) -- omitido\n",
     {{"ak_isp_set_main_chan_mask_area", 0}, {"ak_isp_set_sub_chan_mask_area", 16}, {"ak_isp_set_mask_color", 32}}},
    {"noise reduction 1782 bytes",
     0x03,
     1782,
     "[isp_conf] pack=0 id=0x3 len=1782 (block=1786)\n"
     "[isp_conf] warning: id=0x03 payload=1782 smaller than known minimum 2184\n"
     "[isp_conf] pack=0 hdr id=0x03 size=1786 (block=1786 payload=1782)\n"
     "[skip] pack0 id=0x03 off=0x6f6 need=1 have=0\n",
     {{"ak_isp_set_nr1_attr", 0}}},
    {"noise reduction 1783 bytes: a one-byte second stage",
     0x03,
     1783,
     "[isp_conf] pack=0 id=0x3 len=1783 (block=1787)\n"
     "[isp_conf] warning: id=0x03 payload=1783 smaller than known minimum 2184\n"
     "[isp_conf] pack=0 hdr id=0x03 size=1787 (block=1787 payload=1783)\n",
     {{"ak_isp_set_nr1_attr", 0}, {"ak_isp_set_nr2_attr", 1782}}},
    {"noise reduction 2183 bytes",
     0x03,
     2183,
     "[isp_conf] pack=0 id=0x3 len=2183 (block=2187)\n"
     "[isp_conf] warning: id=0x03 payload=2183 smaller than known minimum 2184\n"
     "[isp_conf] pack=0 hdr id=0x03 size=2187 (block=2187 payload=2183)\n",
     {{"ak_isp_set_nr1_attr", 0}, {"ak_isp_set_nr2_attr", 1782}}},
    {"noise reduction 2184 bytes",
     0x03,
     2184,
     "[isp_conf] pack=0 id=0x3 len=2184 (block=2188)\n"
     "[isp_conf] pack=0 hdr id=0x03 size=2188 (block=2188 payload=2184)\n",
     {{"ak_isp_set_nr1_attr", 0}, {"ak_isp_set_nr2_attr", 1782}}},
    {"green balance 81 bytes",
     0x05,
     81,
     "[isp_conf] pack=0 id=0x5 len=81 (block=85)\n"
     "[isp_conf] warning: id=0x05 payload=81 smaller than known minimum 82\n"
     "[isp_conf] pack=0 hdr id=0x05 size=85 (block=85 payload=81)\n",
     {{"ak_isp_set_gb_attr", 0}}},
    {"green balance 82 bytes",
     0x05,
     82,
     "[isp_conf] pack=0 id=0x5 len=82 (block=86)\n"
     "[isp_conf] pack=0 hdr id=0x05 size=86 (block=86 payload=82)\n",
     {{"ak_isp_set_gb_attr", 0}}},
    {"saturation longer than its record",
     0x0c,
     11200,
     "[isp_conf] pack=0 id=0xc len=11200 (block=11204)\n"
     "[isp_conf] pack=0 hdr id=0x0c size=11204 (block=11204 payload=11200)\n",
     {{"ak_isp_set_saturation_attr", 0}}},
    {"defect pixels: the second stage is never sent",
     0x10,
     4184,
     "[isp_conf] pack=0 id=0x10 len=4184 (block=4188)\n"
     "[isp_conf] pack=0 hdr id=0x10 size=4188 (block=4188 payload=4184)\n",
     {{"ak_isp_set_dpc_attr", 0}}},
    {"white balance 10 bytes",
     0x13,
     10,
     "[isp_conf] pack=0 id=0x13 len=10 (block=14)\n"
     "[isp_conf] pack=0 hdr id=0x13 size=14 (block=14 payload=10)\n"
     "[skip] pack0 id=0x13 off=0xe need=1 have=0\n"
     "[skip] pack0 id=0x13 off=0xc8 need=1 have=0\n",
     {{"ak_isp_set_wb_type", 0}, {"ak_isp_set_mwb_attr", 2}}},
};

TEST(IspApply, SectionsAtTheThresholds)
{
    for (const SectionCase &c : section_cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = ramp(c.payload_bytes);
        // The trailer stands directly behind the block, so a record filled past the payload's end
        // would show 0xEE where zeros are expected.
        Applied a = apply_conf(cat({blc_block, block(c.id, payload), trailer}));
        EXPECT_EQ(a.rc, 0);
        // Compares the whole log, so an extra or missing line fails as much as a wrong number.
        EXPECT_EQ(a.lines, blc_lines + c.lines);

        std::vector<std::string> expected = {"ak_isp_set_blc_attr"};
        for (const Call &call : c.calls)
            expected.push_back(call.name);
        // Must stop the test on a mismatch: the loop below indexes the calls by the position in
        // the expected list.
        ASSERT_EQ(names_of(a.calls), expected);
        for (size_t k = 0; k < c.calls.size(); ++k) {
            const Call &call = c.calls[k];
            SCOPED_TRACE(call.name);
            // One further on, because call 0 belongs to block 0x00.
            const Bytes &record = a.calls[k + 1].record;
            // The only call not fed from the payload is the sensor fps one; its record is the
            // number 15 as a little-endian word.
            if (call.offset < 0)
                EXPECT_EQ(record, (Bytes{15, 0, 0, 0}));
            else
                EXPECT_EQ(record, expected_record(payload, static_cast<size_t>(call.offset),
                                                  isp_catalog::record_bytes(call.name)));
        }
    }
}

// A sensor script block behind the first block. The words field is the count the driver must be
// given, in units of 4 bytes.
struct ScriptCase {
    const char *name;
    uint16_t id;
    size_t payload_bytes;
    std::string lines;
    uint32_t words;
};

// The word count is the payload divided by 4, rounded down, plus 1: 144 gives 37, 3 and 0 give 1,
// and 570 gives 142 + 1 = 143. The 570-byte script is longer than the catalogue's maximum of 568
// and is still passed on whole. The inner header line appears for the two long payloads only; its
// numbers come from the ramp, bytes 1 and 2 making 0x201, and 3 and 4 making 0x403, or 1027.
const ScriptCase script_cases[] = {
    {"144 bytes", 0x1b, 144,
     "[isp_conf] pack=0 id=0x1b len=144 (block=148)\n"
     "[isp_conf] pack=0 hdr id=0x1b size=148 (block=148 payload=144)\n"
     "[isp_conf] pack=0 id=0x1b inner_hdr=0x201 size=1027\n"
     "[isp_conf] pack=0 id=0x1b sensor_load_conf words=37 payload=144\n",
     37},
    {"3 bytes", 0x1c, 3,
     "[isp_conf] pack=0 id=0x1c len=3 (block=7)\n"
     "[isp_conf] warning: id=0x1c payload=3 smaller than known minimum 144\n"
     "[isp_conf] pack=0 hdr id=0x1c size=7 (block=7 payload=3)\n"
     "[isp_conf] pack=0 id=0x1c sensor_load_conf words=1 payload=3\n",
     1},
    {"empty", 0x1b, 0,
     "[isp_conf] pack=0 id=0x1b len=0 (block=4)\n"
     "[isp_conf] warning: id=0x1b payload=0 smaller than known minimum 144\n"
     "[isp_conf] pack=0 hdr id=0x1b size=4 (block=4 payload=0)\n"
     "[isp_conf] pack=0 id=0x1b sensor_load_conf words=1 payload=0\n",
     1},
    {"570 bytes", 0x1b, 570,
     "[isp_conf] pack=0 id=0x1b len=570 (block=574)\n"
     "[isp_conf] pack=0 hdr id=0x1b size=574 (block=574 payload=570)\n"
     "[isp_conf] pack=0 id=0x1b inner_hdr=0x201 size=1027\n"
     "[isp_conf] pack=0 id=0x1b sensor_load_conf words=143 payload=570\n",
     143},
};

TEST(IspApply, SensorScripts)
{
    for (const ScriptCase &c : script_cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = ramp(c.payload_bytes);
        Applied a = apply_conf(cat({blc_block, block(c.id, payload), trailer}));
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.lines, blc_lines + c.lines);
        ASSERT_EQ(names_of(a.calls), (std::vector<std::string>{"ak_isp_set_blc_attr", "ak_isp_sensor_load_conf"}));
        const Bytes &record = a.calls[1].record;
        // The fake driver's record is the reference structure followed by the script it points to,
        // so 37 words add 148 bytes.
        ASSERT_EQ(record.size(), sizeof(SensorScriptRef) + c.words * 4);
        // The count is the first field of the reference; it is copied out because a byte buffer
        // need not be aligned for a 32-bit read.
        uint32_t words;
        memcpy(&words, record.data(), sizeof words);
        EXPECT_EQ(words, c.words);
        Bytes script(record.begin() + sizeof(SensorScriptRef), record.end());
        // The last word is filled up with zeros: 144 payload bytes are followed by 4 of them, and
        // 570 by 2.
        EXPECT_EQ(script, expected_record(payload, 0, c.words * 4u));
    }
}

// A block whose stated length, 2, is less than the 4-byte header counts as having no payload. It
// is logged and its sub-block skipped, and the pack still ends with success.
TEST(IspApply, HeaderMissing)
{
    Bytes file = cat({blc_block, raw_block(0x05, 2, 0, 0), trailer});
    Applied a = apply_conf(file);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.lines, blc_lines +
                           "[isp_conf] pack=0 id=0x5 len=0 (block=2)\n"
                           "[isp_conf] warning: id=0x05 payload=0 smaller than known minimum 82\n"
                           "[isp_conf] pack=0 id=0x05 block=2 payload=0 (header missing)\n"
                           "[skip] pack0 id=0x05 off=0x0 need=1 have=0\n");
    EXPECT_EQ(names_of(a.calls), (std::vector<std::string>{"ak_isp_set_blc_attr"}));
}

// Id 0x19 is not in the catalogue. Reaching it logs a parameter error, yet the result is 0 and the
// blocks before it stay applied.
TEST(IspApply, UnlistedIdEndsThePackWithSuccess)
{
    Bytes file = cat({blc_block, block(0x01, ramp(188)), block(0x02, ramp(872)), block(0x19, ramp(5)), trailer});
    Applied a = apply_conf(file);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.lines, blc_lines +
                           "[isp_conf] pack=0 id=0x1 len=188 (block=192)\n"
                           "[isp_conf] pack=0 hdr id=0x01 size=192 (block=192 payload=188)\n"
                           "[isp_conf] pack=0 id=0x2 len=872 (block=876)\n"
                           "[isp_conf] pack=0 hdr id=0x02 size=876 (block=876 payload=872)\n"
                           "[isp_conf] pack=0 id=0x19 len=5 (block=9)\n"
                           "[isp_conf] pack=0 hdr id=0x19 size=9 (block=9 payload=5)\n"
                           "\n[isp_set_attr:1548] param err (id=0x19 len=5)\n");
    EXPECT_EQ(names_of(a.calls),
              (std::vector<std::string>{"ak_isp_set_blc_attr", "ak_isp_set_lsc_attr", "ak_isp_set_raw_lut_attr"}));
}

// Blocks 0x00 to 0x19 chain by id, so a script closing such a pack comes
// after the unlisted block and is never reached.
TEST(IspApply, NothingBehindAnUnlistedIdIsApplied)
{
    Bytes file;
    // Two bytes are enough for the first sub-block of most blocks but not for the mask block 0x18,
    // whose first area needs 16, so that one adds no call.
    for (uint16_t id = 0; id <= 0x19; ++id)
        file = cat({file, block(id, 2)});
    file = cat({file, block(0x1b, ramp(144)), trailer});
    Applied a = apply_conf(file);
    EXPECT_EQ(a.rc, 0);
    std::vector<std::string> names = names_of(a.calls);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "ak_isp_set_hue_attr") << "block 0x18 needs 16 bytes: skipped";
    EXPECT_EQ(std::count(names.begin(), names.end(), "ak_isp_sensor_load_conf"), 0);
    // The script is not even logged, which shows that the walk ended at 0x19 and did not just skip
    // one block.
    EXPECT_EQ(a.lines.find("id=0x1b"), std::string::npos);
}

// A script block closes a pack, so the file with both holds pack 0, ending in 0x1b, and pack 1,
// ending in 0x1c. Asking for one must neither apply nor log the other.
TEST(IspApply, PackSelection)
{
    Bytes pack0 = cat({blc_block, block(0x1b, ramp(144))});
    Bytes pack1 = cat({block(0x00, ramp(182)), block(0x1c, ramp(144))});

    // Only pack 0 is there, and the trailer starts no other, so index 1 is reported as not found.
    // Pack 0 was passed over without a line or a driver call.
    Applied one = apply_conf(cat({pack0, trailer}), 1);
    EXPECT_EQ(one.rc, -1);
    EXPECT_EQ(one.err, ENOENT);
    EXPECT_EQ(one.lines, "");
    EXPECT_TRUE(one.calls.empty());

    Applied first = apply_conf(cat({pack0, pack1, trailer}), 0);
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.lines.find("pack=1"), std::string::npos);
    EXPECT_EQ(names_of(first.calls), (std::vector<std::string>{"ak_isp_set_blc_attr", "ak_isp_sensor_load_conf"}));

    Applied second = apply_conf(cat({pack0, pack1, trailer}), 1);
    EXPECT_EQ(second.rc, 0);
    EXPECT_EQ(second.lines.find("pack=0"), std::string::npos);
    EXPECT_NE(second.lines.find("[isp_conf] pack=1 id=0x1c sensor_load_conf words=37 payload=144\n"),
              std::string::npos);
    // One call for block 0x00 and one for the script; calls from pack 0 as well would make it
    // four.
    EXPECT_EQ(second.calls.size(), 2u);
}

TEST(IspApply, ArgumentAndFileErrors)
{
    // The file itself holds a complete pack, so the error can only come from the negative index.
    Applied negative = apply_conf(cat({blc_block, block(0x1b, 0)}), -1);
    EXPECT_EQ(negative.rc, -1);
    EXPECT_EQ(negative.err, EINVAL);
    EXPECT_EQ(negative.lines, "");

    // Called directly, because apply_file takes a std::string, which cannot be made from a null
    // pointer. That is why the reset and the clearing of errno are repeated here.
    fake_isp_reset();
    errno = 0;
    EXPECT_EQ(isp_apply_conf_pack(nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    Applied missing = apply_file("/nonexistent/isp_sc1346.conf", 0);
    EXPECT_EQ(missing.rc, -1);
    EXPECT_EQ(missing.err, ENOENT);
    EXPECT_EQ(missing.lines, "");

    // A file that opens but holds no pack gives the same ENOENT as a missing one.
    Applied empty = apply_conf({});
    EXPECT_EQ(empty.rc, -1);
    EXPECT_EQ(empty.err, ENOENT);
    EXPECT_TRUE(empty.calls.empty());
}

// The default file written by tools/mktuning from tools/isp_sc1346.txt.
TEST(IspApply, DefaultTuningFileAppliesWhole)
{
    // Read from the build directory, so the tuning file must have been generated before this test
    // runs.
    std::string path = std::string(FP_BUILD_DIR) + "/isp_sc1346.conf";
    Applied a = apply_file(path, 0);
    ASSERT_EQ(a.rc, 0) << path;
    EXPECT_EQ(a.lines.find("warning"), std::string::npos) << a.lines;
    EXPECT_EQ(a.lines.find("[skip]"), std::string::npos) << a.lines;
    EXPECT_EQ(a.lines.find("param err"), std::string::npos) << a.lines;

    // The expected calls are derived from the catalogue: with no block cut short, each sub-block
    // should lead to its setter, in catalogue order, apart from the exceptions below.
    std::vector<std::string> expected;
    // Stops after 0x1b: a pack is closed by one script, and this file's is of type B. Going on to
    // 0x1c would expect a second script load.
    for (const IspBlockInfo *b = ak_isp_block_info_first(); b != nullptr && b->id <= 0x1b;
         b = ak_isp_block_info_next(b)) {
        for (unsigned k = 0; k < b->nsubs; ++k) {
            std::string setter = b->subs[k].setter;
            // Leaves out the second defect pixel stage, which is never sent, and entries whose
            // text has a space, such as the mask block's fourth, which is only logged.
            if (setter != "ak_isp_set_sdpc_attr" && setter.find(' ') == std::string::npos)
                expected.push_back(setter);
        }
        // This call has no sub-block in the catalogue, so it is added by hand, after the last
        // setter of block 0x14.
        if (b->id == 0x14)
            expected.push_back("ak_isp_set_sensor_fps");
    }
    EXPECT_EQ(names_of(a.calls), expected);
}

}  // namespace

namespace {

// Every block of a pack as short as it can be applied, the last one at the
// very end of the file: each driver record is mostly padding, and a record
// taken from the file itself would run into the next block or, for the
// script, past the file buffer (which AddressSanitizer reports).
TEST(IspApply, ShortSubBlocksNeverLendTheDriverForeignBytes)
{
    Bytes file;
    // Each block is filled with its own value, 0x40 to 0x58, none of them zero, so a foreign byte
    // stands out from padding. One byte applies just the first sub-block; the mask block gets 16
    // because its first area needs them all.
    for (uint16_t id = 0; id <= 0x18; ++id)
        file = cat({file, block(id, id == 0x18 ? 16 : 1, static_cast<uint8_t>(0x40 + id))});
    // No trailer here: the 3 script bytes are the last of the file, so reading the full word they
    // are sent as would run past the end.
    file = cat({file, block(0x1b, Bytes{0x71, 0x72, 0x73})});
    Applied a = apply_conf(file);
    ASSERT_EQ(a.rc, 0);
    std::vector<std::string> names = names_of(a.calls);
    ASSERT_EQ(names.back(), "ak_isp_sensor_load_conf");
    for (size_t k = 0; k < a.calls.size(); ++k) {
        SCOPED_TRACE(names[k]);
        Bytes record = a.calls[k].record;
        // Bytes at the front of the record that may differ from zero. One also suits the sensor
        // fps call, whose record is 15 and three zeros.
        size_t own = 1;
        if (names[k] == "ak_isp_sensor_load_conf") {
            // Drops the reference in front, leaving the script's single word: 3 bytes of its own
            // and 1 of padding.
            record.erase(record.begin(), record.begin() + sizeof(SensorScriptRef));
            own = 3;
        } else if (names[k] == "ak_isp_set_main_chan_mask_area") {
            own = 16;
        }
        // Guards the two checks below, which read the first byte and step past the block's own
        // ones.
        ASSERT_GE(record.size(), own);
        // Shows that the payload did arrive; a record of nothing but zeros would pass the padding
        // check.
        EXPECT_NE(record[0], 0);
        // Counts the zeros behind the own bytes; the count equals the length of that rest only if
        // no other value is in it.
        EXPECT_EQ(std::count(record.begin() + static_cast<long>(own), record.end(), 0),
                  static_cast<long>(record.size() - own))
            << "bytes behind the sub-block's own must be padding";
    }
}

}  // namespace

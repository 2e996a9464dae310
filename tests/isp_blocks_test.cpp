// ctest label: unit
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isp_blocks.h"

namespace {

// Collects the block list by following first and next until null, so that the tests can compare
// the ids in order, check sizes and offsets record by record, and confirm that a lookup by id
// gives back the very same pointer. The vector holds pointers to the catalogue's records, not
// copies.
std::vector<const IspBlockInfo *> walk()
{
    std::vector<const IspBlockInfo *> all;
    for (const IspBlockInfo *b = ak_isp_block_info_first(); b != nullptr; b = ak_isp_block_info_next(b))
        all.push_back(b);
    return all;
}

TEST(IspBlocks, WalkVisitsTheKnownIdsInOrder)
{
    std::vector<uint16_t> ids;
    for (const IspBlockInfo *b : walk())
        ids.push_back(b->id);
    std::vector<uint16_t> expected;
    // 25 blocks, 0x00 to 0x18; with the two scripts below the walk has 27, and 0x19 and 0x1a must
    // not turn up.
    for (uint16_t id = 0x00; id <= 0x18; ++id)
        expected.push_back(id);
    expected.push_back(0x1b);
    expected.push_back(0x1c);
    EXPECT_EQ(ids, expected);
    EXPECT_STREQ(ak_isp_block_info_first()->name, "Black level correction");
}

TEST(IspBlocks, Lookups)
{
    // 0x19 and 0x1a lie in the gap before the scripts, 0x1d is the first id past the last block,
    // and 0xffff is the largest the type holds.
    for (uint16_t id : {0x19, 0x1a, 0x1d, 0x20, 0xff, 0xffff})
        EXPECT_EQ(ak_isp_get_block_info(static_cast<uint16_t>(id)), nullptr) << id;
    EXPECT_EQ(ak_isp_get_block_info(0x00), ak_isp_block_info_first());
    const IspBlockInfo *last = ak_isp_get_block_info(0x1c);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(ak_isp_block_info_next(last), nullptr);
    EXPECT_EQ(ak_isp_block_info_next(nullptr), nullptr);
    // Next goes to the following record, not to id + 1, so it steps over the gap.
    EXPECT_EQ(ak_isp_block_info_next(ak_isp_get_block_info(0x18)), ak_isp_get_block_info(0x1b));
    for (const IspBlockInfo *b : walk())
        EXPECT_EQ(ak_isp_get_block_info(b->id), b);

    const IspBlockInfo *b = ak_isp_block_info_first();
    // 26 steps from the first of 27 records land on the last one.
    for (int step = 0; step < 26; ++step)
        b = ak_isp_block_info_next(b);
    EXPECT_EQ(b, last);
}

// Catches a transcription slip in any size or offset.
TEST(IspBlocks, SubBlocksTileEachBlock)
{
    for (const IspBlockInfo *b : walk()) {
        SCOPED_TRACE(b->name);
        // Has to end the test at zero: nsubs - 1 below is unsigned and would wrap round.
        ASSERT_GE(b->nsubs, 1u);
        ASSERT_LE(b->nsubs, 6u);
        EXPECT_EQ(b->subs[0].offset, 0u);
        for (unsigned k = 1; k < b->nsubs; ++k)
            EXPECT_EQ(b->subs[k].offset, b->subs[k - 1].offset + b->subs[k - 1].max_size);
        const IspSubBlock &last = b->subs[b->nsubs - 1];
        EXPECT_EQ(b->max_size, last.offset + last.max_size);
        // Index of the sub-block up to which the block's minimum reaches. For 0x03 it is the
        // second stage, at offset 1782 with a minimum of 402, giving 2184; for 0x18 it is the
        // second area, 16 + 16 = 32.
        unsigned min_sub = b->id == 0x03 || b->id == 0x13 || b->id == 0x18 ? 1 : b->id == 0x14 ? 5 : 0;
        EXPECT_EQ(b->min_size, b->subs[min_sub].offset + b->subs[min_sub].min_size);
        EXPECT_EQ(b->is_script, b->id == 0x1b || b->id == 0x1c);
        for (unsigned k = 0; k < b->nsubs; ++k)
            EXPECT_LE(b->subs[k].min_size, b->subs[k].max_size);
    }
}

TEST(IspBlocks, KnownRecords)
{
    struct Case {
        uint16_t id;
        const char *name;
        size_t min_size, max_size;
        unsigned nsubs;
        const char *first_setter;
    };
    const Case cases[] = {
        {0x03, "Noise reduction stage 1/2", 2184, 2264, 2, "ak_isp_set_nr1_attr"},
        {0x0b, "Sharpness", 194, 11092, 2, "ak_isp_set_sharp_attr"},
        {0x0c, "Saturation", 202, 11092, 1, "ak_isp_set_saturation_attr"},
        {0x10, "Defect pixel correction", 10, 4184, 2, "ak_isp_set_dpc_attr"},
        {0x13, "White balance", 10, 524, 4, "ak_isp_set_wb_type"},
        {0x14, "Histogram & exposure", 180, 236, 6, "ak_isp_set_raw_hist_attr"},
        {0x18, "Mask areas", 32, 36, 4, "ak_isp_set_main_chan_mask_area"},
        {0x1b, "Sensor load script (type B)", 144, 568, 1, "ak_isp_sensor_load_conf"},
        {0x1c, "Sensor load script (type C)", 144, 504, 1, "ak_isp_sensor_load_conf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const IspBlockInfo *b = ak_isp_get_block_info(c.id);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(b->name, c.name);
        EXPECT_EQ(b->min_size, c.min_size);
        EXPECT_EQ(b->max_size, c.max_size);
        EXPECT_EQ(b->nsubs, c.nsubs);
        EXPECT_STREQ(b->subs[0].setter, c.first_setter);
    }
    // The fourth entry has no bytes of its own, so the block's maximum stays 36; its setter text
    // contains a space and is not a bare command name.
    const IspBlockInfo *mask = ak_isp_get_block_info(0x18);
    EXPECT_STREQ(mask->subs[3].setter, "ak_isp_set_capturing_param (logged)");
    EXPECT_EQ(mask->subs[3].max_size, 0u);
}

TEST(IspBlocks, RecordBytesIsTheLargestSizeOfTheSetter)
{
    // Both script blocks name this setter, with maxima of 568 and 504; the larger one counts.
    EXPECT_EQ(isp_catalog::record_bytes("ak_isp_sensor_load_conf"), 568u);
    EXPECT_EQ(isp_catalog::record_bytes("ak_isp_set_saturation_attr"), 11092u);
    EXPECT_EQ(isp_catalog::record_bytes("ak_isp_set_frame_rate"), 24u);
    // Zero means that no tuning block carries this setter; driver_copy_bytes turns it into one
    // word, 4 bytes.
    EXPECT_EQ(isp_catalog::record_bytes("ak_isp_set_sensor_fps"), 0u);
    EXPECT_EQ(isp_catalog::largest_record_bytes(), 11092u);
}

// The simulated driver and the tests' recording driver both copy in this
// many bytes; a command without a tuning block takes one word, not nothing.
TEST(IspBlocks, DriverCopiesTheCatalogueSizeOrOneWordAndNothingForReads)
{
    struct Case {
        const char *command;
        size_t bytes;
    };
    constexpr Case cases[] = {
        {"ak_isp_set_saturation_attr", 11092}, {"ak_isp_set_frame_rate", 24}, {"ak_isp_set_sensor_fps", 4},
        {"ak_isp_set_flip_mirror", 4},         {"ak_isp_sensor_set_reg", 4},  {"ak_isp_set_isp_capturing", 4},
        {"ak_isp_get_saturation_attr", 0},     {"ak_isp_get_work_scene", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(isp_catalog::driver_copy_bytes(c.command), c.bytes);
    }
    // Checked in both directions over the command table: a read copies in nothing, and a command
    // that is not a read must copy something.
    for (const IspCommand &c : isp_commands) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isp_catalog::driver_copy_bytes(c.name) == 0, c.dir == IspDir::read);
    }
}

}  // namespace

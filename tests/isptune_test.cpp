// ctest label: e2e
// The tuning-file inspector: `isptune show` gives a description from which
// the builder makes the same bytes again, for any file; `isptune check`
// says what the program itself does with the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "isp_blocks.h"
#include "isp_device.h"
#include "support/files.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "support/tuning_bytes.h"

namespace {

// Path of a built command-line tool. The tests run it as a process of its own and judge it by exit
// status, output and files.
std::string tool(const char *name)
{
    return fp_test::build_file(std::string("tools/") + name);
}

// A file that cannot be opened reads as empty, without an error, so a caller that needs content
// has to check the size, as default_tuning does.
Bytes read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the file is complete before a
// tool opens it. An older file of that name is replaced, which lets the tests use one name for
// case after case.
void write_bytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes default_tuning()
{
    Bytes b = read_bytes(fp_test::build_file("isp_sc1346.conf"));
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_GT(b.size(), 1000u);
    return b;
}

// Works on its own copy. The bytes must not be empty, as pop_back on an empty vector is undefined.
Bytes without_last_byte(Bytes b)
{
    b.pop_back();
    return b;
}

Bytes bytes_of(std::initializer_list<uint8_t> v)
{
    return Bytes(v);
}

// A payload that is no run of anything.
Bytes noise(size_t n, uint32_t seed)
{
    // The standard fixes the sequence of mt19937 for a given seed, so the same seed gives the same
    // payload on every machine.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t &v : b)
        v = static_cast<uint8_t>(rng());
    return b;
}

// Blocks 0x00 to 0x1b of 4 bytes each, chained through the unlisted 0x19
// and 0x1a, closed by 0x05.
Bytes chain_through_unlisted()
{
    Bytes all;
    for (uint16_t id = 0; id <= 0x1b; ++id) {
        // Each block takes 4 + 4 bytes, so 0x19 starts at 25 * 8 = 200, the offset that
        // CheckSaysWhyInOneLine expects.
        Bytes b = block(id, 4);
        all.insert(all.end(), b.begin(), b.end());
    }
    // Without it there would be no pack at all: 0x1b still follows 0x1a, so the chain would be
    // open at the end of the file. With it, three blocks lie behind 0x19: 0x1a, 0x1b and 0x05.
    Bytes closing = block(5, 4);
    all.insert(all.end(), closing.begin(), closing.end());
    return all;
}

struct FileCase {
    const char *name;
    Bytes bytes;
};

// Input for both the round trip and the comparison with the program. The table does not say which
// files apply: the first test does not need it and the second asks the program. A new case
// therefore needs only its bytes, and both tests cover it.
std::vector<FileCase> hostile_files()
{
    return {
        {"the default tuning file", default_tuning()},
        {"the default file cut by its last byte", without_last_byte(default_tuning())},
        {"empty", {}},
        {"three bytes", bytes_of({1, 2, 3})},
        {"an unlisted id closing the pack", cat({block(0, 182), block(1, 188), block(0x19, 10), block(0x1b, 150)})},
        {"an unlisted id inside the pack", chain_through_unlisted()},
        {"sizes the catalogue does not allow",
         cat({block(0, 5), block(1, 300), block(2, 0), block(0x14, 11), block(0x4321, 0)})},
        {"bytes outside any block",
         cat({bytes_of({9, 9, 9, 9, 9, 9, 9}), block(0, 4), block(1, 4), block(7, 0), bytes_of({0, 0, 0, 0, 0})})},
        {"a size field of 0", cat({block(0, 4), raw_block(1, 0, 6, 0x11), block(0, 8), block(1, 2), block(9, 0)})},
        {"a size field of 2", cat({block(0, 4), raw_block(1, 2, 0, 0), block(2, 3), block(5, 1)})},
        {"a chain that no block closes", cat({block(0, 4), block(1, 2)})},
        {"a last block cut short", cat({block(0, 16), raw_block(1, 400, 20, 0x5a)})},
        {"two packs", cat({block(0, 4), block(5, 4), block(0, 6), block(3, 1)})},
        {"payloads of noise",
         cat({block(0, noise(182, 1)), block(1, noise(37, 2)), block(0x1c, noise(200, 3)), noise(3, 4)})},
    };
}

// Files of random blocks: mostly a chain, some unlisted ids and bad size
// fields, gaps, and a random cut at the end.
Bytes random_file(std::mt19937 &rng)
{
    Bytes out;
    uint16_t next_id = 0;
    const int blocks = static_cast<int>(rng() % 12);
    for (int k = 0; k < blocks; ++k) {
        unsigned kind = rng() % 10;
        // Six draws in ten carry the chain on, two take an id below 0x30 and two any 16-bit id.
        // Only the first kind advances next_id, so the chain can go on behind a stray block.
        auto id = static_cast<uint16_t>(kind < 6 ? next_id++ : kind < 8 ? rng() % 0x30 : rng());
        const IspBlockInfo *info = ak_isp_get_block_info(id);
        // A listed id gets its smallest or largest allowed payload half of the time; otherwise,
        // and for unlisted ids, the length is 0 to 299.
        size_t n = info != nullptr && rng() % 2 ? (rng() % 2 ? info->min_size : info->max_size) : rng() % 300;
        // A third of the payloads are noise. The others repeat one value from 0 to 3, so zeros and
        // runs are common.
        Bytes payload =
            rng() % 3 == 0 ? noise(n, static_cast<uint32_t>(rng())) : Bytes(n, static_cast<uint8_t>(rng() % 4));
        Bytes b = block(id, payload);
        if (rng() % 10 == 0) {
            // Bytes 2 and 3 are the size field, present even when the payload is empty. A high
            // byte of 0 keeps the false size at 255 or less, so that it often still lands inside
            // the file.
            b[2] = static_cast<uint8_t>(rng());
            b[3] = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
        }
        out.insert(out.end(), b.begin(), b.end());
        if (rng() % 7 == 0) {
            Bytes gap = noise(rng() % 9 + 1, static_cast<uint32_t>(rng()));
            out.insert(out.end(), gap.begin(), gap.end());
        }
    }
    // The new length is 0 to size - 1, so a cut always removes something and may remove
    // everything. The test for empty avoids a modulo by zero.
    if (!out.empty() && rng() % 3 == 0)
        out.resize(rng() % out.size());
    return out;
}

// Every tool run has a deadline, generous for the emulator.
fp_test::RunOptions with_deadline()
{
    fp_test::RunOptions o;
    o.timeout_ms = 60000;
    return o;
}

// Judges nothing by itself: failing runs are part of the tests, so each caller checks the exit
// status.
fp_test::RunResult isptune(const std::vector<std::string> &args)
{
    return fp_test::run(tool("isptune"), args, with_deadline());
}

// show, then build from what it printed: the same bytes come back.
void expect_round_trip(const fp_test::TempDir &dir, const Bytes &bytes)
{
    const std::string file = dir.file("in.conf");
    const std::string text = dir.file("in.txt");
    const std::string again = dir.file("again.conf");
    write_bytes(file, bytes);
    fp_test::RunResult shown = isptune({"show", file});
    ASSERT_TRUE(shown.exited(0)) << shown.err;
    std::ofstream(text) << shown.out;
    // The name is used again for each file, so the output of the round before must go, or it could
    // pass for the result of this one.
    unlink(again.c_str());
    fp_test::RunResult built = fp_test::run(tool("mktuning"), {text, again}, with_deadline());
    // The description is printed along with the builder's message, since the random files exist
    // nowhere else to look at. A failed ASSERT leaves only this helper, and the caller goes on
    // with the next file.
    ASSERT_TRUE(built.exited(0)) << built.err << shown.out;
    EXPECT_EQ(read_bytes(again), bytes) << shown.out;
}

TEST(Isptune, ShowThenBuildGivesTheSameBytes)
{
    fp_test::TempDir dir("fp_isptune");
    for (const FileCase &c : hostile_files()) {
        SCOPED_TRACE(c.name);
        expect_round_trip(dir, c.bytes);
    }
    // The fixed seed makes a failure come back on the next run. One generator serves all 24 files,
    // so each file depends on the draws for those before it.
    std::mt19937 rng(20261216);
    for (int n = 0; n < 24; ++n) {
        Bytes bytes = random_file(rng);
        SCOPED_TRACE("random file " + std::to_string(n) + " of " + std::to_string(bytes.size()) + " bytes");
        expect_round_trip(dir, bytes);
    }
}

// The program itself on the simulated camera: true when it gets as far as
// the first part, false when it ends (as it does on a tuning file it refuses).
bool program_applies(const fp_test::TempDir &dir, const Bytes &tuning, std::string *err)
{
    const std::string root = dir.file("root");
    // Cleared for each case, so nothing a former run left in the folder can affect this one.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/usr/local");
    std::filesystem::create_directories(root + "/tmp");
    write_bytes(root + "/usr/local/isp_sc1346.conf", tuning);
    fp_test::RunOptions o;
    o.camsim = true;
    // CAMSIM_ROOT makes the folder above the root the program sees, so it finds the tuning file
    // written there under its usual path.
    o.env = {"CAMSIM_ROOT=" + root, "CAMSIM_FPS=0", "CAMSIM_WIDTH=64", "CAMSIM_HEIGHT=48", "QUERY_STRING="};
    fp_test::Child program(fp_test::build_file("framepusher"), {}, o);
    std::string out;
    // The marker shows that the first part is being written, which comes after the tuning file has
    // been applied.
    bool streams = program.read_until("--ipcamera", out, 60000);
    // The first part is all that is needed, so the program is stopped here whatever the result;
    // wait then hands over what it wrote to standard error.
    program.kill(SIGKILL);
    *err = program.wait(10000).err;
    return streams;
}

TEST(Isptune, CheckAgreesWithTheProgram)
{
    fp_test::TempDir dir("fp_isptune");
    for (const FileCase &c : hostile_files()) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file("in.conf");
        write_bytes(file, c.bytes);
        std::string err;
        const bool applies = program_applies(dir, c.bytes, &err);
        // Both signs must agree. If the program ended for some other reason, there would be no
        // such message, and the case fails here instead of counting as a refused file.
        EXPECT_EQ(applies, err.find("isp_apply_conf_pack failed") == std::string::npos) << err;
        fp_test::RunResult checked = isptune({"check", file});
        // Exactly 1 and not just non-zero, as 2 is the status for wrong arguments.
        EXPECT_EQ(checked.status, applies ? 0 : 1) << checked.out << checked.err;
        // Other packs, against the program's function called here.
        for (int pack = 1; pack < 3; ++pack) {
            // In "two packs" the second pack starts at offset 16 with ids 0x00 and 0x03, so pack 1
            // is there and pack 2 is not.
            const bool fn_applies = isp_apply_conf_pack(file.c_str(), pack) == 0;
            EXPECT_TRUE(isptune({"check", file, std::to_string(pack)}).exited(fn_applies ? 0 : 1)) << "pack " << pack;
        }
    }
}

// A `check` run and its verdict. `pack` is text because it is passed on as a command-line
// argument.
struct Explained {
    const char *name;
    Bytes bytes;
    const char *pack;
    int status;
    const char *says;  // in the verdict or a warning line
};

TEST(Isptune, CheckSaysWhyInOneLine)
{
    fp_test::TempDir dir("fp_isptune");
    // A status of 0 may come with warnings, as long as the pack applies. The offsets are sums of
    // block sizes: in "cut short" block 0x01 starts at 4 + 16 = 20, and 20 + 400 is past the 44
    // bytes of the file. In "cut by its last byte" the script block would end at 49172 + 572 =
    // 49744, one byte too far, so the pack at offset 0 does not count and the search goes on to
    // one that happens to start inside a payload.
    const Explained cases[] = {
        {"empty", {}, "0", 1, "not applied: no pack: the file is empty"},
        {"cut short", cat({block(0, 16), raw_block(1, 400, 20, 0x5a)}), "0", 1,
         "block 0x01 at offset 20 has size 400, past the end of the file (44 bytes)"},
        {"no closing block", cat({block(0, 4), block(1, 2)}), "0", 1,
         "the file ends after block 0x01 at offset 8, and no block closes the pack"},
        {"wrong first id", cat({block(3, 4), block(4, 2)}), "0", 1, "the first block has id 0x03"},
        {"size 0", cat({block(0, 4), raw_block(1, 0, 0, 0)}), "0", 1, "block 0x01 at offset 8 has size 0"},
        {"pack 1 of one", cat({block(0, 4), block(5, 4)}), "1", 1, "no pack 1: the file holds 1 pack"},
        {"applied", cat({block(0, 182), block(1, 188), block(0x1b, 144)}), "0", 0,
         "pack 0 applies: 3 blocks from offset 0, 0x00 to 0x1b"},
        {"cut by its last byte", without_last_byte(default_tuning()), "0", 0,
         "warning: pack 0 starts at offset 5604, not at the start of the file, inside the payload of "
         "block 0x08 at offset 5594; the blocks from offset 0 make no pack: block 0x1b at offset 49172 "
         "has size 572, past the end of the file"},
        {"unlisted id inside the chain", chain_through_unlisted(), "0", 0,
         "warning: block 0x19 at offset 200 has no catalogue entry: the program stops there, and the 3 "
         "blocks of the pack behind it are not applied"},
        {"below the minimum", cat({block(0, 100), block(0x1b, 144)}), "0", 0,
         "warning: block 0x00 at offset 0: payload of 100 bytes, below the catalogue's minimum of 182"},
    };
    for (const Explained &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file("in.conf");
        write_bytes(file, c.bytes);
        fp_test::RunResult r = isptune({"check", file, c.pack});
        EXPECT_TRUE(r.exited(c.status)) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // A refusal is the verdict line alone; when the pack applies, warnings may add lines.
        if (c.status != 0) {
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        }
    }
    // Without a pack number the check is for pack 0. The reason goes to standard output like any
    // other verdict.
    fp_test::RunResult missing = isptune({"check", dir.file("missing.conf")});
    EXPECT_TRUE(missing.exited(1));
    EXPECT_EQ(missing.out, dir.file("missing.conf") + ": not applied: No such file or directory\n");
}

// Files the program refuses before it reads them: the verdict names the
// cause (it once said "code -5: Success" for a file over 1 MiB).
TEST(Isptune, CheckNamesWhatIsRefusedBeforeAnyRead)
{
    fp_test::TempDir dir("fp_isptune");
    const std::string fifo = dir.file("fifo.conf");
    // Nothing writes to this FIFO, so a plain open for reading would wait until the deadline; the
    // file type has to be looked at first.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.file("huge.conf");
    fp_test::write_sparse_file(huge, (1 << 20) + 1);
    // Exactly 1 MiB, 1048576 bytes, is still read. The verdict then comes from the content, which
    // is all zeros: id 0x00 with size 0.
    const std::string largest = dir.file("largest.conf");
    fp_test::write_sparse_file(largest, 1 << 20);
    struct Case {
        std::string path;
        const char *says;
    };
    const Case cases[] = {
        {huge, ": not applied: larger than 1 MiB, the most the program reads of a tuning file (1048577 bytes)\n"},
        {fifo, ": not applied: not a regular file (a FIFO)\n"},
        {dir.path(), ": not applied: not a regular file (a directory)\n"},
        {largest, ": not applied: no pack: block 0x00 at offset 0 has size 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        fp_test::RunResult r = isptune({"check", c.path});
        EXPECT_TRUE(r.exited(1)) << r.out << r.err;
        // The whole output is compared, so a further line or another path fails as well.
        EXPECT_EQ(r.out, c.path + c.says);
    }
}

TEST(Isptune, ShowSaysWhatTheProgramDoesWithEachBlock)
{
    fp_test::TempDir dir("fp_isptune");
    const std::string file = dir.file("in.conf");
    Bytes mask(44, 0);
    // Ids 0 to 24 chain and 0x1b closes pack 0, which makes 26 blocks; the last two form pack 1.
    // Several payloads are short on purpose: 1790 bytes in block 3 leave 1790 - 1782 = 8 for the
    // second stage, 10 bytes in block 19 leave 8 at offset 2 and none at offset 14, and 11 bytes
    // in block 20 leave 3 of the 4 that the frame rate needs.
    write_bytes(file,
                cat({block(0, 182),   block(1, 188),    block(2, 10),  block(3, 1790), block(4, 514),   block(5, 82),
                     block(6, 18),    block(7, 872),    block(8, 132), block(9, 102),  block(10, 8898), block(11, 194),
                     block(12, 202),  block(13, 60),    block(14, 2),  block(15, 2),   block(16, 10),   block(17, 256),
                     block(18, 42),   block(19, 10),    block(20, 11), block(21, 26),  block(22, 18),   block(23, 992),
                     block(24, mask), block(0x1b, 144), block(0, 4),   block(0x1c, 4)}));
    fp_test::RunResult r = isptune({"show", file});
    ASSERT_TRUE(r.exited(0)) << r.err;
    const char *says[] = {
        "0x00 Black level correction (catalogue: payload 182 bytes), payload 182 bytes",
        "applied ak_isp_set_blc_attr at offset 0\n",
        "applied ak_isp_set_raw_lut_attr at offset 0 (10 bytes, zero-padded to 872)",
        "applied ak_isp_set_nr2_attr at offset 1782 (8 bytes, zero-padded to 482)",
        "skipped ak_isp_set_sharp_ex_attr: need=1 have=0",
        "applied ak_isp_set_mwb_attr at offset 2 (8 bytes, zero-padded to 12)",
        "skipped ak_isp_set_awb_attr: need=1 have=0",
        "skipped ak_isp_set_frame_rate: need=4 have=3",
        "applied ak_isp_set_sensor_fps with 15",
        "logged, not sent: the capturing parameter at offset 36",
        "pack 0, block 26 of 26, closes the pack",
        "applied ak_isp_sensor_load_conf, words 37 (the script copied, zero-padded to 148 bytes)",
        "pack 1: not applied (the program applies pack 0)",
    };
    for (const char *s : says)
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    // A skipped sub-block must not be listed as applied too.
    EXPECT_EQ(r.out.find("applied ak_isp_set_awb_attr"), std::string::npos);
}

// Status 2 means the arguments are wrong, 1 that a file cannot be used.
struct BadCall {
    const char *name;
    std::vector<std::string> args;  // "DIR" and "EMPTY" stand for a folder and an empty description
    int status;
};

TEST(Isptune, BadArgumentsAreOneLineAndNoOutputFile)
{
    fp_test::TempDir dir("fp_isptune");
    const std::string empty = dir.file("empty.txt");
    // A description with only a comment is refused, while the one `show` prints for an empty
    // tuning file must build, as the round trip demands. So `show` has to print more than comments
    // for it.
    std::ofstream(empty) << "# nothing but a comment\n";
    const std::string out = dir.file("out.conf");
    // "F" and "G" are passed on as they are and name no file. Status 2 for them shows that the
    // arguments are checked before any file is opened.
    const BadCall calls[] = {
        {"isptune", {}, 2},
        {"isptune", {"frob"}, 2},
        {"isptune", {"check"}, 2},
        {"isptune", {"check", "F", "-1"}, 2},
        {"isptune", {"check", "F", "x"}, 2},
        {"isptune", {"show", "F", "G"}, 2},
        {"isptune", {"show", "DIR"}, 1},
        {"isptune", {"show", "MISSING"}, 1},
        {"isptune", {"build", "DIR", "OUT"}, 1},
        {"isptune", {"build", "EMPTY", "OUT"}, 1},
        {"isptune", {"build", "MISSING", "OUT"}, 1},
        {"mktuning", {"DIR", "OUT"}, 1},
        {"mktuning", {"EMPTY", "OUT"}, 1},
        {"mktuning", {"EMPTY"}, 2},
    };
    for (const BadCall &c : calls) {
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(a == "DIR"       ? dir.path()
                           : a == "EMPTY"   ? empty
                           : a == "OUT"     ? out
                           : a == "MISSING" ? dir.file("missing")
                                            : a);
        // Appended, not `" " + std::string&&`: g++ 12 at -O3 takes that
        // operator's insert at the front for an overlapping copy (a false
        // -Wrestrict, GCC bug 105329).
        std::string trace = c.name;
        trace += ' ';
        trace += testing::PrintToString(c.args);
        SCOPED_TRACE(trace);
        fp_test::RunResult r = fp_test::run(tool(c.name), args, with_deadline());
        EXPECT_TRUE(r.exited(c.status)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        // One line with the reason; a usage error adds the usage behind it.
        if (c.status == 1)
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        else
            EXPECT_TRUE(r.err.starts_with(c.name + std::string(c.args.empty() ? ": no" : ": ")) ||
                        r.err.starts_with("usage: mktuning"))
                << r.err;
        // All calls share one output path, so a file left by one of them makes the later ones fail
        // as well; the first failure is the one to look at.
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0) << "no output file";
    }
    for (const char *command : {"show", "check", "build"}) {
        fp_test::RunResult r = isptune({command, "--help"});
        EXPECT_TRUE(r.exited(0));
        // rfind with position 0 can match only at the start, so the usage text must open the
        // output.
        EXPECT_EQ(r.out.rfind(std::string("usage: isptune ") + command, 0), 0u) << r.out;
    }
}

}  // namespace

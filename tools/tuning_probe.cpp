/*
 * Loads a tuning file, notes every section the parser delivers, then runs the program's own pack
 * application on the same path and reads its captured log to tell what would be applied. A Probe
 * carries all of this from step to step: load must fill the bytes and sections before apply adds
 * the result code and logs. Log groups and sections are matched by position alone, so both must
 * stay in file order. From them come a verdict with warnings, and for a whole file a description
 * with comments, which is built again and compared with the original bytes before it is handed
 * out.
 */
#include "tuning_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "blob.h"
#include "isp_blocks.h"
#include "isp_device.h"
#include "parse_conf.h"
#include "tuning_describe.h"
#include "tuning_text.h"

// The pack application below is the program's own and sends every record to
// the ISP driver; the tool must never tune the camera it runs on. The link
// routes the library's open here (--wrap=open), and the device stays shut:
// every command then fails unexamined, as the program lets it.
extern "C" {
// The linker's names for the real open and ours under --wrap=open.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __real_open(const char *path, int flags, ...);
int __wrap_open(const char *path, int flags, ...);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
}

int __wrap_open(const char *path, int flags, ...)
{
    // Only this exact spelling of the device path is refused; any other path goes on to the real
    // open.
    if (path != nullptr && strcmp(path, "/dev/isp_char") == 0) {
        errno = ENODEV;
        return -1;
    }
    va_list ap;
    va_start(ap, flags);
    auto mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    return __real_open(path, flags, mode);
}

namespace tuning_probe {

namespace {

// Holds an offset instead of the parser's pointer, so that it can be compared with the pieces of
// the file and printed. The offset is that of the block's header, not of its payload.
struct Section {
    int32_t pack;
    size_t offset;
    uint16_t id;
    uint16_t block_size;
    uint16_t payload_size;
};

// The program's log lines for one applied section.
struct SectionLog {
    // The first line is the section line itself; what the program printed after it, up to the next
    // section line, follows.
    std::vector<std::string> lines;
};

struct Probe {
    std::vector<uint8_t> bytes;
    std::vector<Section> sections;  // every section the parser delivers, all packs
    int rc = 0;                     // of isp_apply_conf_pack
    int err = 0;                    // errno after it
    std::vector<SectionLog> logs;   // one per section line, in order
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf, which only measures, uses up `ap`; the second pass needs a copy of its
    // own.
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    // A failed measurement (negative n) gives an empty string. The size leaves out the terminator,
    // which the second pass writes into the string's own closing position, hence the + 1 there.
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

// Little-endian: bytes 0x94 0x00 give 148. There is no range check, so the caller must know that
// at + 1 lies inside the buffer.
unsigned u16_at(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | unsigned{b[at + 1]} << 8;
}

int32_t record_section(int32_t pack, const ConfSection *s, void *user)
{
    auto *p = static_cast<Probe *>(user);
    // The subtraction holds because load hands the parser this very buffer; `bytes` must not
    // change while the parser runs.
    size_t offset = static_cast<size_t>(s->block - p->bytes.data());
    p->sections.push_back({pack, offset, s->id, s->block_size, s->payload_size});
    return 0;
}

// Expects a mode that is not a regular file: whatever is no directory, FIFO or socket is called a
// device. Links do not show up here, since stat follows them.
const char *file_kind(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    return "a device";
}

constexpr const char *too_large = "larger than 1 MiB, the most the program reads of a tuning file";

bool load(const char *path, Probe *p, std::string *error)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        *error = strerror(errno);
        return false;
    }
    // The program refuses these before it reads a byte; so does the tool.
    if (!S_ISREG(st.st_mode)) {
        *error = std::string("not a regular file (") + file_kind(st) + ")";
        return false;
    }
    // A file of exactly the limit still passes.
    if (st.st_size > conf_file_max_bytes) {
        *error = format("%s (%lld bytes)", too_large, static_cast<long long>(st.st_size));
        return false;
    }
    BlobBuffer blob{nullptr, 0};
    // An empty file is not loaded at all: `bytes` stays empty, and the later steps report it as a
    // file without a pack.
    if (st.st_size > 0 && load_blob(path, &blob) != 0) {
        *error = strerror(errno);
        return false;
    }
    if (blob.data != nullptr) {
        auto *data = static_cast<const uint8_t *>(blob.data);
        // Copied, so that the blob can be freed at once and the Probe owns its bytes.
        p->bytes.assign(data, data + blob.size);
        free_blob(&blob);
    }
    static const uint8_t nothing = 0;  // the parser takes no null buffer, even for 0 bytes
    const uint8_t *buf = p->bytes.empty() ? &nothing : p->bytes.data();
    if (parse_isp_conf(buf, p->bytes.size(), record_section, p, nullptr) != 0) {
        *error = strerror(ENOMEM);
        return false;
    }
    return true;
}

bool is_section_line(const std::string &l)
{
    // All three marks are asked for, so that another line with the same prefix does not open a new
    // group and shift every later log against its section.
    return l.starts_with("[isp_conf] pack=") && l.find(" len=") != std::string::npos &&
           l.find(" (block=") != std::string::npos;
}

// Runs the program's pack application with its standard error captured.
void apply(const char *path, int pack, Probe *p)
{
    // Text still buffered from before must reach the real standard error, not the log.
    fflush(stderr);
    FILE *log = tmpfile();
    int saved = dup(STDERR_FILENO);
    // Redirected at the descriptor, so whatever the library writes to standard error lands in the
    // file, whichever stream or call it uses.
    if (log == nullptr || saved < 0 || dup2(fileno(log), STDERR_FILENO) < 0) {
        p->rc = isp_apply_conf_pack(path, pack);
        p->err = errno;
        return;
    }
    // Cleared so that an errno left by the set-up above is not taken for the program's.
    errno = 0;
    p->rc = isp_apply_conf_pack(path, pack);
    // Saved at once: the flush, dup2 and close that follow may change errno.
    p->err = errno;
    // Must come before the descriptor is put back, or buffered log lines would go to the real
    // standard error and be lost to the tool.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The duplicated descriptor shares the file's position, which now stands behind the last line
    // written.
    rewind(log);
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, log)) > 0;)
        text.append(buf, n);
    fclose(log);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // Each section line opens a group and later lines join the newest one; lines before the
        // first section line are dropped. So logs[k] belongs to the k-th section of the applied
        // pack.
        if (is_section_line(l))
            p->logs.emplace_back();
        if (!p->logs.empty() && !l.empty())
            p->logs.back().lines.push_back(l);
    }
}

std::vector<Section> pack_sections(const Probe &p, int pack)
{
    std::vector<Section> out;
    for (const Section &s : p.sections)
        if (s.pack == pack)
            out.push_back(s);
    return out;
}

int pack_count(const Probe &p)
{
    // Packs count from 0 and the last section is taken to belong to the highest one: a last
    // section of pack 1 means two packs.
    return p.sections.empty() ? 0 : p.sections.back().pack + 1;
}

// Where the scan looks for the pack: the start, or the end of the one before.
size_t expected_start(const Probe &p, int pack)
{
    if (pack == 0)
        return 0;
    std::vector<Section> before = pack_sections(p, pack - 1);
    // Needs at least one section in the pack before. If its last block starts at 600 and is 152
    // bytes long, this pack is expected at 752.
    const Section &last = before.back();
    return last.offset + last.block_size;
}

bool well_formed(const std::vector<uint8_t> &b, size_t at)
{
    BlockEntry ignored;
    return well_formed_at(b.data(), b.size(), at, &ignored);
}

// Why the blocks from offset 0 make no pack; empty when they make one.
std::string why_no_pack_at_start(const std::vector<uint8_t> &b)
{
    size_t n = b.size();
    if (n == 0)
        return "the file is empty";
    if (n < conf_block_header_bytes)
        return format("the file holds %zu bytes, fewer than one block header", n);
    if (u16_at(b, 0) != 0)
        return format("the first block has id 0x%02x, and a pack begins with block 0x00", u16_at(b, 0));
    // Each step has a whole header at `at`: the first by the length check above, later ones by the
    // check on `next`. With size 0 refused, `at` grows every time, so the loop ends.
    size_t at = 0;
    for (unsigned i = 0;; ++i) {
        unsigned id = u16_at(b, at);
        unsigned size = u16_at(b, at + 2);
        if (size == 0)
            return format("block 0x%02x at offset %zu has size 0", id, at);
        if (at + size > n)
            return format("block 0x%02x at offset %zu has size %u, past the end of the file (%zu bytes)", id, at, size,
                          n);
        size_t next = at + size;
        if (next == n)
            return format("the file ends after block 0x%02x at offset %zu, and no block closes the pack", id, at);
        if (next + conf_block_header_bytes > n)
            return format("%zu bytes after block 0x%02x at offset %zu are too few for a block header", n - next, id,
                          at);
        // Block i + 1 must carry id i + 1, and a well-formed block with another id closes the
        // pack: after ids 0, 1, 2, a block with id 0 does so. If the next block is not well
        // formed, the walk goes on and the next round names the reason.
        if (well_formed(b, next) && u16_at(b, next) != ((i + 1) & 0xffff))
            return "";
        at = next;
    }
}

// The file read block by block by the headers from offset 0, as the
// description says it: a well-formed block; one cut short by the end of the
// file; a header whose size (0 to 3) leads nowhere, behind which plain bytes
// run up to where the parser finds a block again; bytes outside any block.
struct Piece {
    enum Kind { block, cut, broken, gap } kind;
    size_t offset;
    size_t length;  // bytes of the file it covers
};

// The next offset at or after `from` where the parser delivered a section.
size_t next_section_start(const Probe &p, size_t from)
{
    // With no section left the answer is the end of the file, so the caller's gap takes in all the
    // remaining bytes.
    size_t best = p.bytes.size();
    for (const Section &s : p.sections)
        if (s.offset >= from && s.offset < best)
            best = s.offset;
    return best;
}

// The pieces cover every byte once and in order; show relies on this to write the whole file back.
std::vector<Piece> layout(const Probe &p)
{
    const std::vector<uint8_t> &b = p.bytes;
    std::vector<Piece> out;
    size_t at = 0;
    while (at < b.size()) {
        // A tail shorter than a header has no size field to read, so it is plain bytes.
        if (at + conf_block_header_bytes > b.size()) {
            out.push_back({Piece::gap, at, b.size() - at});
            break;
        }
        size_t size = u16_at(b, at + 2);
        if (size >= conf_block_header_bytes && at + size <= b.size()) {
            out.push_back({Piece::block, at, size});
            at += size;
            continue;
        }
        // Only sizes of at least a header get here, as a whole header is known to fit. With 20
        // bytes left and a size field of 600, the piece is cut and covers 20.
        if (at + size > b.size()) {
            out.push_back({Piece::cut, at, b.size() - at});
            break;
        }
        // Size 0 to 3: the header alone, then plain bytes up to where the
        // parser finds a block again.
        out.push_back({Piece::broken, at, conf_block_header_bytes});
        // For a size of 2 at offset 100, the broken piece covers 100 to 103. If the parser's next
        // section is at 160, a gap of 56 bytes follows and the walk resumes there.
        at += conf_block_header_bytes;
        size_t resume = next_section_start(p, at);
        if (resume > at)
            out.push_back({Piece::gap, at, resume - at});
        at = resume;
    }
    return out;
}

const Piece *piece_holding(const std::vector<Piece> &pieces, size_t offset)
{
    // The offset must lie behind the header: a piece at 0 of 152 bytes holds offsets 4 to 151. The
    // result points into `pieces` and lives no longer than that vector.
    for (const Piece &pc : pieces)
        if (pc.kind != Piece::gap && offset > pc.offset + conf_block_header_bytes - 1 && offset < pc.offset + pc.length)
            return &pc;
    return nullptr;
}

bool has_line(const SectionLog &log, const char *text)
{
    return std::any_of(log.lines.begin(), log.lines.end(),
                       [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

std::string placement_warning(const Probe &p, int pack, const std::vector<Piece> &pieces)
{
    // The pack must have at least one section, which holds once the program has applied it.
    size_t start = pack_sections(p, pack).front().offset;
    size_t expected = expected_start(p, pack);
    if (start == expected)
        return "";
    std::string w = format("pack %d starts at offset %zu, not at %s", pack, start,
                           pack == 0 ? "the start of the file" : "the end of the pack before it");
    if (const Piece *holder = piece_holding(pieces, start))
        w += format(", inside the payload of block 0x%02x at offset %zu", u16_at(p.bytes, holder->offset),
                    holder->offset);
    if (pack == 0)
        w += std::string("; the blocks from offset 0 make no pack: ") + why_no_pack_at_start(p.bytes);
    return w;
}

std::vector<std::string> warnings(const Probe &p, int pack)
{
    std::vector<std::string> out;
    std::string placed = placement_warning(p, pack, layout(p));
    if (!placed.empty())
        out.push_back(placed);
    std::vector<Section> secs = pack_sections(p, pack);
    // The log may end early when the program stops at a block, so only sections that have a group
    // are looked at.
    for (size_t k = 0; k < p.logs.size() && k < secs.size(); ++k) {
        const Section &s = secs[k];
        if (has_line(p.logs[k], "smaller than known minimum"))
            out.push_back(
                format("block 0x%02x at offset %zu: payload of %u bytes, below the catalogue's minimum of %zu", s.id,
                       s.offset, s.payload_size, ak_isp_get_block_info(s.id)->min_size));
        // No warning when the unknown block is the last one, as nothing behind it is lost. If the
        // program stops at the fourth of 10 blocks, k is 3 and 10 - 3 - 1 = 6 are reported.
        if (has_line(p.logs[k], "param err") && k + 1 < secs.size())
            out.push_back(
                format("block 0x%02x at offset %zu has no catalogue entry: the program stops there, "
                       "and the %zu blocks of the pack behind it are not applied",
                       s.id, s.offset, secs.size() - k - 1));
    }
    return out;
}

std::string applies_line(const Probe &p, int pack)
{
    std::vector<Section> secs = pack_sections(p, pack);
    const Section &last = secs.back();
    std::string line = format("pack %d applies: %zu blocks from offset %zu, 0x%02x to 0x%02x", pack, secs.size(),
                              secs.front().offset, secs.front().id, last.id);
    // Fewer groups than sections means that the program stopped at the last one it logged: with 3
    // groups of 10 sections, that is secs[2].
    if (p.logs.size() < secs.size())
        line = format("pack %d applies: %zu of its %zu blocks from offset %zu (it stops at block 0x%02x)", pack,
                      p.logs.size(), secs.size(), secs.front().offset, secs[p.logs.size() - 1].id);
    return line;
}

std::string refusal_line(const Probe &p, int pack)
{
    if (p.rc == -5 && p.err == EFBIG)
        return std::string("not applied: ") + too_large;
    // The file has already been read by load, so ENOENT with code -1 is taken as a pack that was
    // not found, not as a missing file.
    if (p.rc != -1 || p.err != ENOENT)
        return format("not applied: the program cannot read the file (code %d: %s)", p.rc, strerror(p.err));
    int packs = pack_count(p);
    if (packs == 0)
        return std::string("not applied: no pack: ") + why_no_pack_at_start(p.bytes);
    return format("not applied: no pack %d: the file holds %d pack%s", pack, packs, packs == 1 ? "" : "s");
}

Verdict verdict_of(const char *path, int pack, Probe *p)
{
    // Must come first: the verdict, its line and the warnings all read the result and logs that
    // this leaves in the Probe.
    apply(path, pack, p);
    Verdict v;
    v.applies = p->rc == 0;
    if (!v.applies) {
        v.line = refusal_line(*p, pack);
        return v;
    }
    v.line = applies_line(*p, pack);
    v.warnings = warnings(*p, pack);
    return v;
}

// ---- show: one comment per piece of the file ----

std::string catalogue_note(unsigned id)
{
    const IspBlockInfo *info = ak_isp_get_block_info(static_cast<uint16_t>(id));
    if (info == nullptr)
        return format("0x%02x: not in the catalogue", id);
    if (info->min_size == info->max_size)
        return format("0x%02x %s (catalogue: payload %zu bytes)", id, info->name, info->min_size);
    return format("0x%02x %s (catalogue: payload %zu to %zu bytes)", id, info->name, info->min_size, info->max_size);
}

const std::string *skip_line_for(const SectionLog &log, size_t offset)
{
    // The closing space keeps one offset from matching the start of a longer one: "off=0x10 " is
    // not found in "off=0x100 ".
    std::string key = format("off=0x%zx ", offset);
    for (const std::string &l : log.lines)
        if (l.starts_with("[skip]") && l.find(key) != std::string::npos)
            return &l;
    return nullptr;
}

std::string sub_block_notes(const Section &s, const SectionLog &log)
{
    // The id must be in the catalogue, as the entry is used unchecked; section_status returns
    // before this for a block logged with "param err".
    const IspBlockInfo *info = ak_isp_get_block_info(s.id);
    std::string notes;
    for (unsigned k = 0; k < info->nsubs; ++k) {
        const IspSubBlock &sub = info->subs[k];
        std::string setter = sub.setter;
        if (const std::string *skip = skip_line_for(log, sub.offset)) {
            // Repeats the program's own figures from "need=" on. The line must contain that mark,
            // as substr throws when find has no match.
            notes += "\n#   skipped " + setter + ": " + skip->substr(skip->find("need="));
            continue;
        }
        if (sub.max_size == 0) {
            notes += format("\n#   logged, not sent: the capturing parameter at offset %zu", sub.offset);
            continue;
        }
        // The offset must not exceed the payload size, or the unsigned difference wraps. With a
        // payload of 100, an offset of 80 and a record of 32, 20 bytes are there and the note says
        // zero-padded to 32.
        size_t have = s.payload_size - sub.offset;
        size_t record = isp_catalog::record_bytes(sub.setter);
        notes += "\n#   applied " + setter + " at offset " + std::to_string(sub.offset);
        if (have < record)
            notes += format(" (%zu bytes, zero-padded to %zu)", have, record);
    }
    // Tied to the block's id, not to a sub-block of the catalogue, so the loop above cannot
    // produce it.
    if (s.id == 0x14)
        notes += "\n#   applied ak_isp_set_sensor_fps with 15";
    return notes;
}

std::string section_status(const Probe &p, const Section &s)
{
    // show applies pack 0 only, so there are no logs to look up for a section of another pack.
    if (s.pack != 0)
        return format("pack %d: not applied (the program applies pack 0)", s.pack);
    std::vector<Section> secs = pack_sections(p, 0);
    size_t k = 0;
    // No end check: `s` must come from p.sections, as it does in piece_comment, or the search runs
    // off the vector.
    while (secs[k].offset != s.offset)
        ++k;
    std::string where = k + 1 == secs.size() ? format("pack 0, block %zu of %zu, closes the pack", k + 1, secs.size())
                                             : format("pack 0, block %zu of %zu", k + 1, secs.size());
    if (k >= p.logs.size())
        return where + ": not applied, the program stopped at an earlier block";
    const SectionLog &log = p.logs[k];
    if (has_line(log, "param err"))
        return where + ": not applied; the program stops here (no catalogue entry)";
    std::string st = where + ":";
    if (has_line(log, "smaller than known minimum"))
        st += " payload below the catalogue's minimum (the program warns);";
    if (s.block_size < conf_block_header_bytes)
        st += " the header's size is below 4, so the payload is empty;";
    if (s.id == 0x1b || s.id == 0x1c) {
        // Rounds up to whole words and leaves at least one zero byte behind the script: 600 bytes
        // give 151 words (604 bytes), and 603 give 151 as well.
        unsigned words = (s.payload_size + 4u) / 4u;
        return st +
               format("\n#   applied ak_isp_sensor_load_conf, words %u (the script copied, zero-padded to %u bytes)",
                      words, words * 4);
    }
    return st + sub_block_notes(s, log);
}

const Section *section_at(const Probe &p, size_t offset)
{
    for (const Section &s : p.sections)
        if (s.offset == offset)
            return &s;
    return nullptr;
}

std::string piece_comment(const Probe &p, const Piece &pc)
{
    const std::vector<uint8_t> &b = p.bytes;
    // A gap has no header, so it must leave before the id and size are read.
    if (pc.kind == Piece::gap)
        return format("# %zu bytes outside any block, at offset %zu\n", pc.length, pc.offset);
    unsigned id = u16_at(b, pc.offset);
    unsigned size = u16_at(b, pc.offset + 2);
    std::string c = format("# offset %zu: ", pc.offset) + catalogue_note(id);
    if (pc.kind == Piece::cut)
        c += format("\n#   cut short: its size %u runs past the end of the file, %zu bytes are there", size, pc.length);
    else if (pc.kind == Piece::broken)
        c += format("\n#   size field %u, too small for its own header", size);
    else
        c += format(", payload %zu bytes", pc.length - conf_block_header_bytes);
    if (const Section *s = section_at(p, pc.offset))
        c += std::string("\n#   ") + section_status(p, *s);
    else
        c += "\n#   in no pack that the program finds: not applied";
    // The parser may find a block where the walk by headers sees only payload. A section at the
    // piece's own offset was handled above and is left out here.
    for (const Section &s : p.sections)
        if (s.offset > pc.offset && s.offset < pc.offset + pc.length)
            c += format("\n#   inside it, at offset %zu, the program finds block 0x%02x of %s", s.offset, s.id,
                        section_status(p, s).c_str());
    return c + "\n";
}

std::string piece_statements(const Probe &p, const Piece &pc)
{
    const uint8_t *at = p.bytes.data() + pc.offset;
    if (pc.kind == Piece::gap)
        return tuning_text::gap_statements(at, pc.length);
    unsigned id = u16_at(p.bytes, pc.offset);
    // Every piece but a gap holds a whole header, so this cannot wrap.
    size_t payload = pc.length - conf_block_header_bytes;
    // "raw" also carries the size field as the file has it, since it does not match the bytes
    // present: a size of 600 with 20 bytes left becomes "raw 0x1b 600 16".
    std::string head = pc.kind == Piece::block
                           ? format("block 0x%02x %zu", id, payload)
                           : format("raw 0x%02x %u %zu", id, u16_at(p.bytes, pc.offset + 2), payload);
    return tuning_text::payload_statements(head, at + conf_block_header_bytes, payload);
}

}  // namespace

Verdict check(const char *path, int pack)
{
    Probe p;
    std::string error;
    // A file that cannot be loaded gets its verdict here, and the program's pack application is
    // not run on it.
    if (!load(path, &p, &error))
        return {false, "not applied: " + error, {}};
    return verdict_of(path, pack, &p);
}

bool show(const char *path, std::string *text, std::string *error)
{
    Probe p;
    if (!load(path, &p, error))
        return false;
    Verdict v = verdict_of(path, 0, &p);
    std::string out = format(
        "# %s: %zu bytes, written back as a description: `isptune build` (or\n"
        "# mktuning) makes the same bytes from it.\n# %s\n",
        path, p.bytes.size(), v.line.c_str());
    for (const std::string &w : v.warnings)
        out += "# warning: " + w + "\n";
    std::vector<Piece> pieces = layout(p);
    // An empty file still needs a statement, "gap 0"; the null pointer is not read for a length of
    // 0.
    if (pieces.empty())
        out += tuning_text::gap_statements(nullptr, 0);
    for (const Piece &pc : pieces) {
        out += '\n';
        out += piece_comment(p, pc);
        out += piece_statements(p, pc);
    }
    std::istringstream again(out);
    try {
        // The comments are part of the text that is built, so this also catches one that the
        // description language would not accept. On a mismatch or a build error only `error` is
        // set and `text` stays as it was.
        if (tuning_text::build(again) != p.bytes) {
            *error = "internal error: the description does not give the same bytes back";
            return false;
        }
    } catch (const tuning_text::BuildError &e) {
        *error = format("internal error: line %d of the description: %s", e.line, e.what.c_str());
        return false;
    }
    *text = std::move(out);
    return true;
}

}  // namespace tuning_probe

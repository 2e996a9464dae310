// The tuning-file container: reading its packs and blocks.
#include "parse_conf.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__arm__)
static_assert(sizeof(ConfSection) == 16 && offsetof(ConfSection, block) == 8);
static_assert(sizeof(ParseTally) == 8);
#endif

namespace {

constexpr uint32_t first_index_entries = 32;

struct BlockIndex {
    BlockEntry *entries = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

// One bit per offset: a block found at that offset as a link of a chain that
// was dropped. A chain that reaches such a block with the id it expects
// (which is then the id that block had in the dropped chain, modulo 65536)
// follows the very same links from there on and is dropped too; so no
// offset is followed twice for nothing, and hostile files that start many
// chains into one long unclosed tail cost linear time, not quadratic.
struct DeadMarks {
    uint8_t *bits = nullptr;
    bool tried = false;
};

bool is_dead(const DeadMarks &dead, uint32_t offset)
{
    return dead.bits != nullptr && (dead.bits[offset / 8] >> (offset % 8) & 1) != 0;
}

// Marks the links of a dropped chain. Without memory for the marks the parse
// stays right, only slower.
void mark_dead(DeadMarks *dead, const BlockIndex &index, size_t len)
{
    if (!dead->tried) {
        dead->tried = true;
        dead->bits = static_cast<uint8_t *>(calloc(len / 8 + 1, 1));
    }
    if (dead->bits == nullptr)
        return;
    for (uint32_t k = 0; k < index.count; ++k)
        dead->bits[index.entries[k].offset / 8] |= static_cast<uint8_t>(1u << (index.entries[k].offset % 8));
}

bool append(BlockIndex *index, const BlockEntry &entry)
{
    if (index->count == index->capacity) {
        uint32_t capacity = index->capacity == 0 ? first_index_entries : index->capacity * 2;
        void *grown = realloc(index->entries, capacity * sizeof(BlockEntry));
        if (grown == nullptr)
            return false;
        index->entries = static_cast<BlockEntry *>(grown);
        index->capacity = capacity;
    }
    index->entries[index->count++] = entry;
    return true;
}

enum class Chain { pack, dropped, no_memory };

// Indexes the chain that starts with `first`; a pack ends with its closing block.
Chain index_chain(const uint8_t *buf, size_t len, const BlockEntry &first, BlockIndex *index, DeadMarks *dead)
{
    index->count = 0;
    BlockEntry block = first;
    for (uint32_t i = 0;; ++i) {
        if (is_dead(*dead, block.offset)) {
            mark_dead(dead, *index, len);
            return Chain::dropped;
        }
        if (!append(index, block))
            return Chain::no_memory;
        BlockEntry next;
        if (!well_formed_at(buf, len, size_t{block.offset} + block.size, &next)) {
            mark_dead(dead, *index, len);
            return Chain::dropped;
        }
        if (next.id != static_cast<uint16_t>(i + 1))
            return append(index, next) ? Chain::pack : Chain::no_memory;
        block = next;
    }
}

ConfSection section_of(const uint8_t *buf, const BlockEntry &e)
{
    ConfSection s{};
    s.id = e.id;
    s.block_size = e.size;
    s.payload_size = static_cast<uint16_t>(e.size < conf_block_header_bytes ? 0 : e.size - conf_block_header_bytes);
    s.block = buf + e.offset;
    s.payload = s.block + conf_block_header_bytes;
    return s;
}

void write_tally(ParseTally *tally, uint32_t packs, uint32_t sections)
{
    if (tally != nullptr)
        *tally = ParseTally{packs, sections};
}

}  // namespace

int parse_isp_conf(const uint8_t *buf, size_t len, ConfSectionCallback callback, void *user, ParseTally *tally)
{
    if (callback == nullptr || buf == nullptr)
        return -1;
    BlockIndex index;
    DeadMarks dead;
    uint32_t packs = 0;
    uint32_t sections = 0;
    size_t pos = 0;
    while (len >= conf_block_header_bytes && pos <= len - conf_block_header_bytes) {
        BlockEntry first;
        if (!well_formed_at(buf, len, pos, &first) || first.id != 0) {
            pos += conf_block_header_bytes;
            continue;
        }
        Chain chain = index_chain(buf, len, first, &index, &dead);
        if (chain == Chain::no_memory) {
            free(index.entries);
            free(dead.bits);
            return -2;
        }
        if (chain == Chain::dropped) {
            pos += conf_block_header_bytes;
            continue;
        }
        for (uint32_t k = 0; k < index.count; ++k) {
            ConfSection s = section_of(buf, index.entries[k]);
            if (callback(static_cast<int32_t>(packs), &s, user) != 0) {
                free(index.entries);
                free(dead.bits);
                write_tally(tally, packs + 1, sections + 1);
                return 0;
            }
            ++sections;
        }
        ++packs;
        const BlockEntry &closing = index.entries[index.count - 1];
        pos = size_t{closing.offset} + closing.size;
    }
    free(index.entries);
    free(dead.bits);
    write_tally(tally, packs, sections);
    return 0;
}

namespace {

FILE *refuse(int fd, int err)
{
    close(fd);
    errno = err;
    return nullptr;
}

// Opens a regular file for reading, without blocking on a FIFO or a device;
// null for anything else, with errno saying which (EISDIR, or EINVAL for
// anything else that is not a regular file).
FILE *open_regular(const char *path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return refuse(fd, errno);
    if (!S_ISREG(st.st_mode))
        return refuse(fd, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr)
        close(fd);
    return f;
}

}  // namespace

int parse_isp_conf_file(const char *path, ConfSectionCallback callback, void *user, ParseTally *tally)
{
    if (callback == nullptr || path == nullptr)
        return -1;
    FILE *f = open_regular(path);
    if (f == nullptr)
        return -1;
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        return -2;
    }
    long length = ftell(f);
    if (length < 0) {
        fclose(f);
        return -3;
    }
    if (fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return -4;
    }
    // Too large for a tuning file: refused as memory we will not give it.
    size_t bytes = static_cast<size_t>(length);
    auto *buf = length > conf_file_max_bytes ? nullptr : static_cast<uint8_t *>(malloc(bytes == 0 ? 1 : bytes));
    if (buf == nullptr) {
        fclose(f);
        errno = length > conf_file_max_bytes ? EFBIG : ENOMEM;
        return -5;
    }
    if (bytes != 0 && fread(buf, 1, bytes, f) != bytes) {
        free(buf);
        fclose(f);
        return -6;
    }
    fclose(f);
    int rc = parse_isp_conf(buf, bytes, callback, user, tally);
    free(buf);
    return rc;
}

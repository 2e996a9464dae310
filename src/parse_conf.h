// The tuning-file container: packs of blocks (a 16-bit id and a 16-bit size,
// header included, both little-endian, then the payload), each pack a chain
// of ids 0, 1, 2, ... closed by one block whose id breaks the count.
#pragma once

#include <cstddef>
#include <cstdint>

struct ConfSection {
    uint16_t id;
    uint16_t block_size;
    uint16_t payload_size;
    const uint8_t *block;
    const uint8_t *payload;
};

struct ParseTally {
    uint32_t packs;
    uint32_t sections;
};

// Returns 0 to go on, anything else to end the parse. The section is the
// parser's own and valid only during the call.
using ConfSectionCallback = int32_t (*)(int32_t pack, const ConfSection *section, void *user);

struct BlockEntry {
    uint32_t offset;
    uint16_t id;
    uint16_t size;
};

// The block at `off`, when its header and its whole length lie in the buffer;
// the tuning-file inspector reads files by the same rule.
bool well_formed_at(const uint8_t *buf, size_t len, size_t off, BlockEntry *out);

int parse_isp_conf(const uint8_t *buf, size_t len, ConfSectionCallback callback, void *user, ParseTally *tally);
int parse_isp_conf_file(const char *path, ConfSectionCallback callback, void *user, ParseTally *tally);

// The tuning-file container: packs of blocks (a 16-bit id and a 16-bit size,
// header included, both little-endian, then the payload), each pack a chain
// of ids 0, 1, 2, ... closed by one block whose id breaks the count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conf_block.h"

// A tuning file holds a pack or a few: the largest blocks of every kind the
// ISP knows come to about 50 KB a pack. 1 MiB leaves room for twenty and
// bounds what a file can cost: the file itself, an index of at most two
// entries (16 bytes) per 4 bytes, and one bit per byte of dead marks. A
// larger file is refused (-5, errno EFBIG), and so is anything that is not a
// regular file (-1, errno EISDIR or EINVAL).
constexpr long conf_file_max_bytes = 1 << 20;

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

int parse_isp_conf(const uint8_t *buf, size_t len, ConfSectionCallback callback, void *user, ParseTally *tally);
int parse_isp_conf_file(const char *path, ConfSectionCallback callback, void *user, ParseTally *tally);

#pragma once
// The tuning-file container's block rule: a 16-bit id and a 16-bit size,
// header included, both little-endian, then the payload. The parser and the
// tuning-file inspector read files by this one rule; it lives apart from the
// parser so that tests can count the parser's steps through it.

#include <cstddef>
#include <cstdint>

// The block header: the id and the size, 4 bytes.
constexpr size_t conf_block_header_bytes = 4;

struct BlockEntry {
    uint32_t offset;
    uint16_t id;
    uint16_t size;
};

// The block at `off`, when its header and its whole length lie in the buffer.
extern "C" bool well_formed_at(const uint8_t *buf, size_t len, size_t off, BlockEntry *out);

#pragma once
// Bytes back into the description language: runs of the same pattern, of a
// ramp or of zero become one fill; everything else is written byte by byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tuning_text {

// `count` bytes from `offset` that FILL writes; the fill text is what
// follows the count in a statement ("zero", "u16 64", "byte 0x01 0x02").
struct Segment {
    size_t offset;
    size_t count;
    std::string fill;
};

// Segments that cover the `n` bytes at `bytes` in order, without gaps.
std::vector<Segment> segments(const uint8_t *bytes, size_t n);

// The statements that write one payload: "block ..." or "raw ..." with the
// given head ("block 0x08 148", "raw 0x1b 600 16"), then "at" lines.
std::string payload_statements(const std::string &head, const uint8_t *payload, size_t n);

// The "gap" statements that write `n` bytes outside any block.
std::string gap_statements(const uint8_t *bytes, size_t n);

}  // namespace tuning_text

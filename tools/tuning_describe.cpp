#include "tuning_describe.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace tuning_text {

namespace {

constexpr size_t max_period = 32;     // longest repeated pattern looked for
constexpr size_t min_run = 8;         // shorter runs are written byte by byte
constexpr size_t literal_line = 16;   // bytes per literal statement
constexpr size_t max_count = 0xffff;  // the largest COUNT of an "at" statement

struct Run {
    size_t length = 0;
    std::string fill;
};

unsigned word_at(const uint8_t *b, size_t i)
{
    return b[i] | unsigned{b[i + 1]} << 8;
}

std::string hex_bytes(const uint8_t *b, size_t n)
{
    std::string s = "byte";
    char v[8];
    for (size_t i = 0; i < n; ++i) {
        snprintf(v, sizeof v, " 0x%02x", b[i]);
        s += v;
    }
    return s;
}

std::string pattern_fill(const uint8_t *b, size_t period)
{
    if (std::all_of(b, b + period, [](uint8_t v) { return v == 0; }))
        return "zero";
    if (period % 2 != 0)
        return hex_bytes(b, period);
    std::string s = "u16";
    for (size_t i = 0; i < period; i += 2) {
        s += ' ';
        s += std::to_string(word_at(b, i));
    }
    return s;
}

// The longest repetition of the first 1 to max_period bytes from i.
Run periodic_run(const uint8_t *b, size_t i, size_t n)
{
    Run best;
    for (size_t p = 1; p <= max_period && i + p <= n; ++p) {
        size_t len = p;
        while (i + len < n && len < max_count && b[i + len] == b[i + len - p])
            ++len;
        if (len >= 2 * p && len > best.length)
            best = {len, pattern_fill(b + i, p)};
    }
    return best;
}

// 1, 2, ... 251, 1, ... as the "ramp" fill writes it from its first byte.
Run ramp_run(const uint8_t *b, size_t i, size_t n)
{
    size_t len = 0;
    while (i + len < n && len < max_count && b[i + len] == len % 251 + 1)
        ++len;
    return {len, "ramp"};
}

// 16-bit words START, START + STEP, ... cut at any byte.
Run word_ramp_run(const uint8_t *b, size_t i, size_t n)
{
    if (i + 4 > n)
        return {};
    unsigned start = word_at(b, i);
    unsigned step = (word_at(b, i + 2) - start) & 0xffff;
    if (step == 0)
        return {};
    size_t len = 0;
    for (size_t k = 0; i + len < n && len < max_count; ++len) {
        k = len / 2;
        unsigned w = (start + k * step) & 0xffff;
        if (b[i + len] != (len % 2 == 0 ? w & 0xff : w >> 8))
            break;
    }
    std::string fill = "u16ramp ";
    fill += std::to_string(start);
    fill += ' ';
    fill += std::to_string(step);
    return {len, fill};
}

Run best_run(const uint8_t *b, size_t i, size_t n)
{
    Run best = periodic_run(b, i, n);
    for (Run r : {ramp_run(b, i, n), word_ramp_run(b, i, n)})
        if (r.length > best.length)
            best = std::move(r);
    return best;
}

void add_literal(std::vector<Segment> &out, const uint8_t *b, size_t from, size_t to)
{
    for (size_t i = from; i < to; i += literal_line) {
        size_t count = std::min(literal_line, to - i);
        out.push_back({i, count, hex_bytes(b + i, count)});
    }
}

// "VERB A [B] FILL", B left out when `b` is 0 and the verb takes none.
std::string statement(const char *verb, size_t a, size_t b, const std::string &fill)
{
    std::string s = verb;
    s += ' ';
    s += std::to_string(a);
    if (std::string_view(verb) == "at") {
        s += ' ';
        s += std::to_string(b);
    }
    s += ' ';
    s += fill;
    s += '\n';
    return s;
}

}  // namespace

std::vector<Segment> segments(const uint8_t *bytes, size_t n)
{
    std::vector<Segment> out;
    size_t literal_from = 0;
    size_t i = 0;
    while (i < n) {
        Run r = best_run(bytes, i, n);
        // 16-bit values read better from an even offset: a run that starts
        // one byte later and loses at most that byte is taken instead.
        bool odd = i % 2 != 0 && i + 1 < n && best_run(bytes, i + 1, n).length + 1 >= r.length;
        if (r.length < min_run || odd) {
            ++i;
            continue;
        }
        add_literal(out, bytes, literal_from, i);
        out.push_back({i, r.length, std::move(r.fill)});
        i += r.length;
        literal_from = i;
    }
    add_literal(out, bytes, literal_from, n);
    return out;
}

std::string payload_statements(const std::string &head, const uint8_t *payload, size_t n)
{
    std::vector<Segment> segs = segments(payload, n);
    if (segs.size() <= 1)
        return head + " " + (segs.empty() ? "zero" : segs[0].fill) + "\n";
    std::string s = head + " zero\n";
    for (const Segment &g : segs)
        if (g.fill != "zero")
            s += statement("at", g.offset, g.count, g.fill);
    return s;
}

std::string gap_statements(const uint8_t *bytes, size_t n)
{
    if (n == 0)
        return "gap 0\n";
    std::string s;
    for (const Segment &g : segments(bytes, n))
        s += statement("gap", g.count, 0, g.fill);
    return s;
}

}  // namespace tuning_text

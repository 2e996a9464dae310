// The program's response as a viewer's browser reads it: the response
// header, then parts of header lines, a body of the announced length and
// CR LF. Read from a finished run's output or from a running program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/run.h"

namespace fp_test {

// What the program writes first; puts adds the last newline.
inline constexpr std::string_view response_header =
    "Content-Type: multipart/x-mixed-replace;boundary=ipcamera\r\nCache-Control: no-store\r\n\r\n";
static_assert(response_header.size() == 86);

// The header lines of each part, up to its length.
inline constexpr std::string_view part_prefix = "--ipcamera\r\nContent-Type: image/jpeg\r\nContent-Length: ";

// A body of one JPEG stream, SOI to EOI.
bool is_jpeg(std::string_view body);

enum class PartStatus { whole, incomplete, bad };

struct Part {
    PartStatus status = PartStatus::incomplete;
    std::string_view body;  // whole parts only
    bool jpeg = false;      // the body is one JPEG stream, SOI to EOI
    std::string error;      // bad parts only
};

// Takes the part that starts at `pos` of `bytes`, moving `pos` past a whole
// one. Strict: exactly the program's header lines, a length of digits alone
// without leading zeros, and a JPEG body. Otherwise any header block with a
// Content-Length is a part (another encoder's stream), and a block without
// one is passed over.
Part take_part(std::string_view bytes, size_t &pos, bool strict = true);

struct ResponseScan {
    bool header = false;  // the response header, exactly
    int parts = 0;        // whole parts behind it
    size_t rest = 0;      // bytes behind the last whole part
    std::string error;    // the first part out of place
};

// The whole standard output of a run.
ResponseScan scan_response(std::string_view out);

// Reads a running program's response as it comes, every read with a deadline.
class PartReader {
public:
    explicit PartReader(Child &child, bool strict = true) : child_(child), strict_(strict) {}

    // Reads the response header; true when it is exactly the program's.
    bool header(int timeout_ms = default_deadline_ms);
    // The body of the next whole part; nothing at end of output, on
    // time-out or on bytes out of place (error() tells which).
    std::optional<std::string> next(int timeout_ms = default_deadline_ms);
    const std::string &error() const { return error_; }
    long parts() const { return parts_; }

private:
    Child &child_;
    bool strict_;
    std::string buf_;
    size_t pos_ = 0;
    long parts_ = 0;
    std::string error_;
};

}  // namespace fp_test

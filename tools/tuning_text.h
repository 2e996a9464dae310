#pragma once
// The tuning-file description language (tools/README.md): the text that
// mktuning and `isptune build` turn into bytes, and that `isptune show`
// writes back from them.

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace tuning_text {

using Bytes = std::vector<uint8_t>;

// A description that cannot be built: the line (from 1) and the reason.
struct BuildError {
    int line;
    std::string what;
};

// The bytes that the description says; throws BuildError. A description
// without any statement is an error, so that a slip never writes an empty
// tuning file ("gap 0" says an empty file on purpose).
Bytes build(std::istream &description);

// Reads `description`, writes `output`. On any error prints one line on
// standard error, leaves no output file behind and returns 1; else 0.
int build_command(const char *description, const char *output);

}  // namespace tuning_text

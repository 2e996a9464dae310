#pragma once
// What the program does with a tuning file, found by running its own parser
// and pack application on it (with the ISP device kept closed), and told in
// words.

#include <string>
#include <vector>

namespace tuning_probe {

struct Verdict {
    bool applies = false;               // the program's isp_apply_conf_pack returned 0
    std::string line;                   // why, in one line
    std::vector<std::string> warnings;  // applied, but perhaps not as meant
};

Verdict check(const char *path, int pack);

// The file as a description with comments; false and the reason when the
// file cannot be read.
bool show(const char *path, std::string *text, std::string *error);

}  // namespace tuning_probe

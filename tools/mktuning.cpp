// mktuning: writes an ISP tuning file from a short text description; the
// same as `isptune build`.
//
//   mktuning DESCRIPTION OUTPUT
//
// See README.md for the description language.

#include <cstdio>
#include <cstring>

#include "tuning_text.h"

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf(
            "usage: mktuning DESCRIPTION OUTPUT\n"
            "Writes the tuning file that DESCRIPTION says (tools/README.md) to OUTPUT.\n");
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: mktuning DESCRIPTION OUTPUT\n");
        return 2;
    }
    return tuning_text::build_command(argv[1], argv[2]);
}

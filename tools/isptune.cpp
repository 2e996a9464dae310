// isptune: reads an ISP tuning file back, with the program's own parser,
// catalogue and pack application, and says what the program will do with it.
//
//   isptune show FILE                   the file as a description (mktuning's language)
//   isptune check FILE [PACK]           exit 0 when the program applies PACK (default 0)
//   isptune build DESCRIPTION OUTPUT    the same as mktuning
//
// The program's pack application runs here for real, its log captured; the
// ISP device is never opened (tuning_probe.cpp).

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "tuning_describe.h"
#include "tuning_probe.h"
#include "tuning_text.h"

namespace {

constexpr const char usage_text[] =
    "usage: isptune show FILE\n"
    "       isptune check FILE [PACK]\n"
    "       isptune build DESCRIPTION OUTPUT\n";

constexpr const char show_help[] =
    "usage: isptune show FILE\n"
    "Prints FILE as a description in mktuning's language, from which\n"
    "`isptune build` (or mktuning) writes the same bytes again. Comments name\n"
    "each block from the catalogue and say what the program does with it in\n"
    "pack 0. Status 1 when FILE cannot be read.\n";

constexpr const char check_help[] =
    "usage: isptune check FILE [PACK]\n"
    "Exit 0 when the program applies pack PACK (default 0) of FILE, with one line\n"
    "that says so and warning lines for what may not be meant (a pack away from\n"
    "the start of the file, a block that ends the pack early, a payload below the\n"
    "catalogue's minimum). Exit 1, with one line that says why, when the program\n"
    "would end with \"isp_apply_conf_pack failed\".\n";

constexpr const char build_help[] =
    "usage: isptune build DESCRIPTION OUTPUT\n"
    "Writes the tuning file that DESCRIPTION says (tools/README.md) to OUTPUT.\n";

bool is_help(const char *arg)
{
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

// Status 2 marks a wrong command line, apart from the 1 that run_check and run_show return for a
// file that is refused or cannot be shown.
int usage_error(const std::string &what)
{
    fprintf(stderr, "isptune: %s\n%s", what.c_str(), usage_text);
    return 2;
}

// Takes a whole decimal number from 0 to INT_MAX and writes *pack only on success. "12" gives 12;
// "12x" leaves end at the x and is refused, and so is "-1".
bool parse_pack(const char *word, int *pack)
{
    // strtol reports overflow through errno but does not clear it on success, so a value left from
    // an earlier call would refuse a good number.
    errno = 0;
    char *end = nullptr;
    long v = strtol(word, &end, 10);
    // An empty word leaves end on its terminating zero, which looks like a full match, so it needs
    // the first test. The INT_MAX bound matters where long is wider than int and the cast below
    // would cut the value.
    if (*word == '\0' || *end != '\0' || errno != 0 || v < 0 || v > INT_MAX)
        return false;
    *pack = static_cast<int>(v);
    return true;
}

// The warnings come before the verdict, so the last line printed is the verdict. A file that
// cannot be loaded also comes back as a verdict without warnings, so that reason goes to standard
// output and not to standard error.
int run_check(const char *path, int pack)
{
    tuning_probe::Verdict v = tuning_probe::check(path, pack);
    for (const std::string &w : v.warnings)
        printf("%s: warning: %s\n", path, w.c_str());
    printf("%s: %s\n", path, v.line.c_str());
    return v.applies ? 0 : 1;
}

int run_show(const char *path)
{
    std::string text;
    std::string error;
    // show fills text only when it succeeds, so a failure leaves standard output empty and a
    // redirected description is never half written by this path.
    if (!tuning_probe::show(path, &text, &error)) {
        fprintf(stderr, "isptune: %s: %s\n", path, error.c_str());
        return 1;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    // Buffered output may meet a full disk only when it is flushed, so the flush takes part in the
    // exit status.
    return fflush(stdout) == 0 ? 0 : 1;
}

// Needs argv[1], which main has checked. The verb is settled first, so an unknown one is reported
// as such whatever follows it.
int command(int argc, char **argv)
{
    std::string verb = argv[1];
    if (verb != "show" && verb != "check" && verb != "build")
        return usage_error("unknown command '" + verb + "'");
    // Help is recognised only as the sole word after the verb, and before the argument counts are
    // looked at; otherwise "show --help" would pass as a FILE of that name.
    if (argc == 3 && is_help(argv[2])) {
        fputs(verb == "show" ? show_help : verb == "check" ? check_help : build_help, stdout);
        return 0;
    }
    if (verb == "show")
        return argc == 3 ? run_show(argv[2]) : usage_error("show takes one FILE");
    if (verb == "check") {
        int pack = 0;
        if (argc != 3 && argc != 4)
            return usage_error("check takes FILE and an optional PACK");
        if (argc == 4 && !parse_pack(argv[3], &pack))
            return usage_error("bad PACK '" + std::string(argv[3]) + "' (a number, 0 or more)");
        return run_check(argv[2], pack);
    }
    return argc == 4 ? tuning_text::build_command(argv[2], argv[3]) : usage_error("build takes DESCRIPTION and OUTPUT");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage_error("no command");
    if (is_help(argv[1])) {
        fputs(usage_text, stdout);
        printf("Each command takes --help.\n");
        return 0;
    }
    return command(argc, argv);
}

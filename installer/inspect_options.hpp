// The package's own double-dash options, for a user who has only the file:
// --help, --version, --list, --check and --extract DIR look at the package
// without installing anything and without running any of it. The
// single-dash options are parse_options' business and stay as they are.
#pragma once

namespace kv::install {

enum inspect_action {
    INSPECT_NONE = 0,  // install as usual
    INSPECT_HELP,
    INSPECT_VERSION,
    INSPECT_LIST,
    INSPECT_CHECK,
    INSPECT_EXTRACT,
};

struct inspect_request {
    inspect_action action;
    const char *extract_dir;  // for INSPECT_EXTRACT
    const char *error;        // a usage error ("--extract needs a directory"), or null
};

// Finds the double-dash options among the installer's options, with the same
// grammar: the options end at the first argument that does not begin with
// "-", and "-program" takes the next argument. The first action given wins.
inspect_request parse_inspect_options(int argc, char **argv);

// Carries out an action other than INSPECT_NONE on the installer's own file
// (or the "-program" file) and returns the exit status: 0 done and intact,
// 1 the package has problems or could not be read, 2 a usage error.
int run_inspect_action(const inspect_request &request, const char *invocation_name);

}  // namespace kv::install

#include <cstring>

#include "installer/driver.hpp"

namespace kv::install {

void parse_options(int argc, char **argv, installer_settings *settings) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-') break;
        const char *name = arg + 1;
        if (std::strcmp(name, "d") == 0) {
            settings->debug_pause = 1;
        } else if (std::strcmp(name, "gz") == 0) {
            settings->archive_to_stdout = 1;
        } else if (std::strcmp(name, "program") == 0) {
            // The value is taken whatever it looks like, even "-gz".
            if (i + 1 < argc) settings->package_path = argv[++i];
        } else if (std::strcmp(name, "quiet") == 0) {
            settings->quiet_install = 1;
        }
        // Anything else beginning with "-" is skipped without a word.
    }
}

}  // namespace kv::install

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/package_format.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/records.hpp"
#include "lib/alloc/alloc.hpp"

namespace kv::install {

void handle_environment_record(uint32_t length) {
    char text[format::ENVIRONMENT_RECORD_MAX + 1];
    if (length > format::ENVIRONMENT_RECORD_MAX) {
        std::printf("Environment variable too long in setup file\n");
        installer_abort();
    }
    if (read_fully(installer.package_fd, text, length) < length) {
        std::fflush(stdout);
        std::fputs("Premature EOF reading env var\n", stderr);
        installer_abort();
    }
    // A zero byte inside the body ends the text.
    text[length] = 0;
    if (!installer.archive_to_stdout) std::printf("%s\n", text);
    // Without an equals sign the text defines nothing; handing such a text to
    // putenv would remove the variable of that name on some systems instead.
    if (!std::strchr(text, '=')) return;
    // The environment keeps the copy for the rest of the run.
    char *entry = kv::chk_strdup(text);
    if (entry) ::putenv(entry);
}

}  // namespace kv::install

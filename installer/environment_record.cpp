#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format/package_format.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/receipt_keeper.hpp"
#include "installer/records.hpp"
#include "lib/alloc/alloc.hpp"
#include "lib/string/terminal_text.hpp"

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
    if (!installer.archive_to_stdout && !installer.quiet_output) std::printf("%s\n", kv::escape_control_characters(text).c_str());
    // Without an equals sign the text defines nothing; handing such a text to
    // putenv would remove the variable of that name on some systems instead.
    if (!std::strchr(text, '=')) return;
    note_identity_entry(text);
    // The environment keeps the copy until a later record of the same name
    // replaces it; only then is it released.
    static std::vector<char *> own_entries;
    char *entry = kv::chk_strdup(text);
    if (!entry) return;
    ::putenv(entry);
    size_t name_length = static_cast<size_t>(std::strchr(entry, '=') - entry) + 1;
    for (char *&earlier : own_entries)
        if (std::strncmp(earlier, entry, name_length) == 0) {
            kv::chk_free(earlier);
            earlier = entry;
            return;
        }
    own_entries.push_back(entry);
}

}  // namespace kv::install

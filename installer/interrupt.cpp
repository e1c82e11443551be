#include "installer/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "extract/archive_writer.hpp"
#include "lib/signal/interrupt.hpp"

namespace kv::install {

namespace {

std::atomic<pid_t> running_child{0};

// Appends text to a line being built in a fixed buffer; what does not fit is
// dropped.
struct line_buffer {
    char text[192];
    size_t used = 0;
    void add(const char *part) {
        while (*part && used < sizeof text) text[used++] = *part++;
    }
    void add_number(uint64_t value) {
        char digits[24];
        size_t count = 0;
        do digits[count++] = static_cast<char>('0' + value % 10);
        while ((value /= 10) != 0);
        while (count > 0 && used < sizeof text) text[used++] = digits[--count];
    }
};

const char *signal_name(int signal_number) {
    switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    }
    return "a signal";
}

// A child that is passed the signal ends its part too; files still being put
// in place by a helper thread: none after this, so the count of the report is
// the tree's.
void stop_installation(int signal_number) {
    const pid_t child = running_child.load();
    if (child > 0 && signal_number != SIGINT) ::kill(child, signal_number);
    kv::extract::archive_writer_stop_helper_renames();
}

void report_interrupted_installation(int signal_number) {
    const uint64_t installed = kv::extract::archive_writer_members_installed();
    line_buffer line;
    line.add("kvinstall: installation interrupted by ");
    line.add(signal_name(signal_number));
    line.add("; ");
    line.add_number(installed);
    line.add(installed == 1 ? " member installed" : " members installed");
    line.add(", none of them half-written\n");
    (void)!::write(STDERR_FILENO, line.text, line.used);
}

}  // namespace

void install_interrupt_handlers() {
    kv::interrupt_actions actions;
    actions.stop = stop_installation;
    actions.report = report_interrupted_installation;
    actions.ending = kv::INTERRUPT_ENDS_WITH_STATUS;
    kv::handle_interrupts(actions);
}

void note_running_child(pid_t child) { running_child.store(child); }

}  // namespace kv::install

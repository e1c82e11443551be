#include "installer/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "extract/archive_writer.hpp"
#include "lib/signal/cleanup_registry.hpp"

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

extern "C" void on_interrupt(int signal_number) {
    // The registry is being changed: the signal comes back when it is whole.
    if (kv::cleanup_defer_signal(signal_number)) return;
    const pid_t child = running_child.load();
    if (child > 0 && signal_number != SIGINT) ::kill(child, signal_number);
    // Files still being put in place by a helper thread: none after this, so
    // the count below is the tree's.
    kv::extract::archive_writer_stop_helper_renames();
    kv::cleanup_remove_registered();

    const uint64_t installed = kv::extract::archive_writer_members_installed();
    line_buffer line;
    line.add("kvinstall: installation interrupted by ");
    line.add(signal_name(signal_number));
    line.add("; ");
    line.add_number(installed);
    line.add(installed == 1 ? " member installed" : " members installed");
    line.add(", none of them half-written\n");
    (void)!::write(STDERR_FILENO, line.text, line.used);
    ::_exit(128 + signal_number);
}

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // One interrupt at a time: a second one waits for the first to end the run.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal_number);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        // A signal ignored by whoever started us (nohup, a background job)
        // stays ignored.
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        ::sigaction(signal_number, &action, nullptr);
    }
}

void note_running_child(pid_t child) { running_child.store(child); }

}  // namespace kv::install

#include "interrupt_cleanup.hpp"

#include <unistd.h>

#include <csignal>
#include <cstring>

namespace kvpack {
namespace {

constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler, so a fixed buffer and an atomic flag rather than a
// string the program might be changing at that moment.
char pending_path[4096];
volatile sig_atomic_t have_pending_path = 0;

void on_interrupt(int signal_number) {
    if (have_pending_path) ::unlink(pending_path);
    // The default action now, so that the caller sees how the build ended.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    ::raise(signal_number);
}

}  // namespace

void remove_on_interrupt(const char *path) {
    have_pending_path = 0;
    if (std::strlen(path) >= sizeof pending_path) return;  // cannot happen with paths the system accepts
    std::strcpy(pending_path, path);
    have_pending_path = 1;
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signal_number : INTERRUPTING_SIGNALS) {
        struct sigaction current {};
        ::sigaction(signal_number, nullptr, &current);
        if (current.sa_handler == SIG_IGN) continue;  // e.g. started under nohup: keep ignoring
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal_number, &action, nullptr);
    }
}

void forget_on_interrupt() { have_pending_path = 0; }

}  // namespace kvpack

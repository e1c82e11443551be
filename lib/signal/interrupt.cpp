#include "lib/signal/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "lib/signal/cleanup_registry.hpp"

namespace kv {

namespace {

constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Set before the handlers are installed and only then, so a handler always
// reads them whole.
interrupt_actions installed_actions;
pthread_t handling_thread;

[[noreturn]] void end_as_asked(int signal_number) {
    if (installed_actions.ending == INTERRUPT_ENDS_WITH_STATUS) ::_exit(128 + signal_number);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    // The handler blocks the interrupting signals while it runs: the raised
    // one is taken when it is unblocked.
    ::raise(signal_number);
    sigset_t raised;
    sigemptyset(&raised);
    sigaddset(&raised, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &raised, nullptr);
    ::_exit(128 + signal_number);  // only if the signal did not end the process
}

extern "C" void on_interrupt(int signal_number) {
    if (!::pthread_equal(::pthread_self(), handling_thread)) {
        ::pthread_kill(handling_thread, signal_number);
        return;
    }
    // The registry is being changed: the signal comes back when it is whole.
    if (kv::cleanup_defer_signal(signal_number)) return;
    if (installed_actions.stop) installed_actions.stop(signal_number);
    kv::cleanup_remove_registered();
    if (installed_actions.report) installed_actions.report(signal_number);
    end_as_asked(signal_number);
}

}  // namespace

void handle_interrupts(const interrupt_actions &actions) {
    // No handler of ours may run while the actions change.
    sigset_t interrupting, previous;
    sigemptyset(&interrupting);
    for (int signal_number : INTERRUPTING_SIGNALS) sigaddset(&interrupting, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &interrupting, &previous);
    installed_actions = actions;
    handling_thread = ::pthread_self();

    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // One interrupt at a time: a second one waits for the first to end the run.
    action.sa_mask = interrupting;
    for (int signal_number : INTERRUPTING_SIGNALS) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(signal_number, &action, nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace kv

// Clean ends on SIGINT, SIGTERM and SIGHUP, one way for every program: the
// handler waits for the cleanup registry's holds, lets the program stop what
// it has running, removes every registered path, lets the program say what
// was done, and ends the process as the signal asked.
//
// A signal that was ignored when the handlers were installed (nohup, a
// background job) stays ignored. The handler runs its work on the thread that
// installed it, the one thread that takes cleanup holds: a signal that lands
// on another thread (a library's own worker that does not block signals) is
// sent on to that thread.
#pragma once

namespace kv {

enum interrupt_ending : int {
    INTERRUPT_ENDS_BY_SIGNAL,    // the caller sees the process killed by the signal
    INTERRUPT_ENDS_WITH_STATUS,  // exit status 128 + the signal's number, as a shell reports it
};

// What a program adds to the common handling. Both functions are optional,
// get the signal's number and may call only async-signal-safe functions.
struct interrupt_actions {
    // Before the registered paths go: stops whatever could still put files in
    // place or start others (a child process, helper threads).
    void (*stop)(int signal_number) = nullptr;
    // After they are gone: the program's line on what the run had done.
    void (*report)(int signal_number) = nullptr;
    interrupt_ending ending = INTERRUPT_ENDS_BY_SIGNAL;
};

// Installs the handlers on the calling thread; a later call replaces the
// actions. Call it before the first path is registered.
void handle_interrupts(const interrupt_actions &actions);

}  // namespace kv

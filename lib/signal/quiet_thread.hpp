// Threads that never take a signal: signals are for the thread that installed
// the interrupt handlers, the only one that takes cleanup holds (the rule is
// stated at cleanup_hold, lib/signal/cleanup_registry.hpp).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <thread>
#include <utility>

namespace kv {

// A thread running `body` with every signal blocked in it; not joinable when
// no thread could start.
template <typename Body>
std::thread start_quiet_thread(Body &&body) {
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread;
    try {
        thread = std::thread(std::forward<Body>(body));
    } catch (const std::exception &) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

}  // namespace kv

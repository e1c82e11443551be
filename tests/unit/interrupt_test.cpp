#include "lib/signal/interrupt.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "lib/signal/cleanup_registry.hpp"
#include "support/tempdir.hpp"

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Each case runs in a child of its own, since it changes the dispositions
// and is meant to end the process. What the program's actions see goes down
// a pipe to the test.
int notes_fd = -1;
const char *watched_path = nullptr;  // a registered file the actions look for
pthread_t installing_thread;

void note(const char *text) { (void)!::write(notes_fd, text, std::char_traits<char>::length(text)); }

extern "C" void note_stop(int) {
    note(exists(watched_path) ? "stop (file there)" : "stop (file gone)");
    note(::pthread_equal(::pthread_self(), installing_thread) ? " on the installing thread;" : " elsewhere;");
}
extern "C" void note_report(int) { note(exists(watched_path) ? " report (file there)" : " report (file gone)"); }

struct child_end {
    int status = 0;
    std::string notes;
};

template <typename Body>
child_end run_in_child(Body body) {
    int notes[2];
    EXPECT_EQ(::pipe(notes), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(notes[0]);
        notes_fd = notes[1];
        installing_thread = ::pthread_self();
        for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
        body();
        ::_exit(0);
    }
    ::close(notes[1]);
    child_end end;
    char buffer[256];
    for (ssize_t got; (got = ::read(notes[0], buffer, sizeof buffer)) > 0;) end.notes.append(buffer, got);
    ::close(notes[0]);
    EXPECT_EQ(::waitpid(child, &end.status, 0), child);
    return end;
}

kv::interrupt_actions noting_actions(kv::interrupt_ending ending) {
    kv::interrupt_actions actions;
    actions.stop = note_stop;
    actions.report = note_report;
    actions.ending = ending;
    return actions;
}

bool ended_as(const child_end &end, kv::interrupt_ending ending, int signal_number) {
    if (ending == kv::INTERRUPT_ENDS_BY_SIGNAL) return WIFSIGNALED(end.status) && WTERMSIG(end.status) == signal_number;
    return WIFEXITED(end.status) && WEXITSTATUS(end.status) == 128 + signal_number;
}

const int INTERRUPTING[] = {SIGINT, SIGTERM, SIGHUP};

TEST(Interrupt, StopsRemovesTheRegisteredPathsReportsAndEndsAsAsked) {
    for (const kv::interrupt_ending ending : {kv::INTERRUPT_ENDS_BY_SIGNAL, kv::INTERRUPT_ENDS_WITH_STATUS})
        for (const int signal_number : INTERRUPTING) {
            const std::string label = std::string(strsignal(signal_number)) +
                                      (ending == kv::INTERRUPT_ENDS_BY_SIGNAL ? ", by the signal" : ", by status");
            kvtest::TempDir dir;
            const std::string private_dir = dir / "private", file = private_dir + "/temp", kept = dir / "kept";
            const child_end end = run_in_child([&] {
                ::mkdir(private_dir.c_str(), 0700);
                kvtest::write_file(file, "x");
                kvtest::write_file(kept, "x");
                watched_path = file.c_str();
                kv::handle_interrupts(noting_actions(ending));
                kv::cleanup_register(private_dir.c_str(), kv::CLEANUP_DIRECTORY);
                kv::cleanup_register(file.c_str(), kv::CLEANUP_FILE);
                kv::cleanup_unregister(kv::cleanup_register(kept.c_str(), kv::CLEANUP_FILE));
                ::raise(signal_number);
                note(" not ended");
            });
            EXPECT_TRUE(ended_as(end, ending, signal_number)) << label << ": status " << end.status;
            EXPECT_EQ(end.notes, "stop (file there) on the installing thread; report (file gone)") << label;
            EXPECT_FALSE(exists(private_dir)) << label;
            EXPECT_TRUE(exists(kept)) << label;
        }
}

// nohup ignores SIGHUP, a shell may ignore SIGINT and SIGTERM for a
// background job: such a signal goes on being ignored, the others still end
// the run.
TEST(Interrupt, ASignalIgnoredBeforeStaysIgnored) {
    for (const int ignored : INTERRUPTING) {
        const int other = ignored == SIGTERM ? SIGHUP : SIGTERM;
        kvtest::TempDir dir;
        const std::string file = dir / "temp";
        const child_end end = run_in_child([&] {
            kvtest::write_file(file, "x");
            watched_path = file.c_str();
            ::signal(ignored, SIG_IGN);
            kv::handle_interrupts(noting_actions(kv::INTERRUPT_ENDS_BY_SIGNAL));
            kv::cleanup_register(file.c_str(), kv::CLEANUP_FILE);
            ::raise(ignored);
            note("ignored;");
            ::raise(other);
        });
        EXPECT_TRUE(ended_as(end, kv::INTERRUPT_ENDS_BY_SIGNAL, other)) << strsignal(ignored) << ": " << end.status;
        EXPECT_EQ(end.notes, "ignored;stop (file there) on the installing thread; report (file gone)")
            << strsignal(ignored);
        EXPECT_FALSE(exists(file));
    }
}

// A file is made and registered in one hold: a signal that comes in between
// waits for the hold, so the file is removed rather than left unregistered.
TEST(Interrupt, ASignalDuringAHoldIsHandledWhenItEndsAndRemovesWhatTheHoldRegistered) {
    kvtest::TempDir dir;
    const std::string file = dir / "temp";
    const child_end end = run_in_child([&] {
        watched_path = file.c_str();
        kv::handle_interrupts(noting_actions(kv::INTERRUPT_ENDS_BY_SIGNAL));
        kv::cleanup_hold hold;
        ::raise(SIGTERM);
        kvtest::write_file(file, "x");
        kv::cleanup_register(file.c_str(), kv::CLEANUP_FILE);
        note("made and registered;");
    });
    EXPECT_TRUE(ended_as(end, kv::INTERRUPT_ENDS_BY_SIGNAL, SIGTERM)) << end.status;
    EXPECT_EQ(end.notes, "made and registered;stop (file there) on the installing thread; report (file gone)");
    EXPECT_FALSE(exists(file));
}

// A library's own worker does not block signals; one it takes is handled on
// the thread that takes the holds, not beside it.
TEST(Interrupt, ASignalTakenByAnotherThreadIsHandledOnTheInstallingThread) {
    kvtest::TempDir dir;
    const std::string file = dir / "temp";
    const child_end end = run_in_child([&] {
        kvtest::write_file(file, "x");
        watched_path = file.c_str();
        kv::handle_interrupts(noting_actions(kv::INTERRUPT_ENDS_BY_SIGNAL));
        kv::cleanup_register(file.c_str(), kv::CLEANUP_FILE);
        std::thread worker([] { ::raise(SIGTERM); });
        worker.join();
        // The signal may reach this thread only as the join returns.
        for (int i = 0; i < 100; ++i) ::usleep(10000);
        note("not ended");
    });
    EXPECT_TRUE(ended_as(end, kv::INTERRUPT_ENDS_BY_SIGNAL, SIGTERM)) << end.status;
    EXPECT_EQ(end.notes, "stop (file there) on the installing thread; report (file gone)");
    EXPECT_FALSE(exists(file));
}

}  // namespace

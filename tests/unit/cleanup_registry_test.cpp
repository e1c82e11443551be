#include "lib/signal/cleanup_registry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void make_file(const std::string &path) { kvtest::write_file(path, "x"); }

// The registry is one per process: every test leaves it empty.
class CleanupRegistry : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(kv::cleanup_registered_count(), 0u); }
};

TEST_F(CleanupRegistry, RemovesTheFilesThenTheDirectoriesLatestFirst) {
    kvtest::TempDir dir;
    const std::string outer = dir / "outer", inner = outer + "/inner";
    ASSERT_EQ(::mkdir(outer.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
    make_file(inner + "/a");
    make_file(outer + "/b");
    make_file(dir / "kept");

    // Directories are registered before the files in them, as a program makes them.
    const int outer_slot = kv::cleanup_register(outer.c_str(), kv::CLEANUP_DIRECTORY);
    const int inner_slot = kv::cleanup_register(inner.c_str(), kv::CLEANUP_DIRECTORY);
    const int a_slot = kv::cleanup_register((inner + "/a").c_str(), kv::CLEANUP_FILE);
    const int b_slot = kv::cleanup_register((outer + "/b").c_str(), kv::CLEANUP_FILE);
    const int kept_slot = kv::cleanup_register((dir / "kept").c_str(), kv::CLEANUP_FILE);
    kv::cleanup_unregister(kept_slot);  // renamed into place, say
    EXPECT_EQ(kv::cleanup_registered_count(), 4u);

    kv::cleanup_remove_registered();
    EXPECT_FALSE(exists(outer));
    EXPECT_TRUE(exists(dir / "kept"));

    for (int slot : {outer_slot, inner_slot, a_slot, b_slot}) kv::cleanup_unregister(slot);
    kv::cleanup_unregister(kept_slot);  // twice: ignored
    kv::cleanup_unregister(kv::CLEANUP_NO_SLOT);
}

TEST_F(CleanupRegistry, ManyPathsHeldAtOnceAndFreedSlotsTakenAgain) {
    kvtest::TempDir dir;
    // As an archive's finished files wait for their checks: thousands held,
    // some let go, more registered into the freed slots.
    std::vector<int> slots;
    std::vector<std::string> paths;
    for (int i = 0; i < 5000; ++i) {
        paths.push_back(dir / ("f" + std::to_string(i)));
        make_file(paths.back());
        slots.push_back(kv::cleanup_register(paths.back().c_str(), kv::CLEANUP_FILE));
        ASSERT_NE(slots.back(), kv::CLEANUP_NO_SLOT);
    }
    std::set<std::string> registered(paths.begin(), paths.end());
    for (int i = 0; i < 5000; i += 2) {
        kv::cleanup_unregister(slots[i]);
        registered.erase(paths[i]);
    }
    for (int i = 0; i < 3000; ++i) {
        paths.push_back(dir / ("g" + std::to_string(i)));
        make_file(paths.back());
        slots.push_back(kv::cleanup_register(paths.back().c_str(), kv::CLEANUP_FILE));
        registered.insert(paths.back());
    }
    EXPECT_EQ(kv::cleanup_registered_count(), registered.size());
    // The table grew only by what the freed slots could not hold.
    std::set<int> used;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (i >= 5000 || i % 2 == 1) {
            EXPECT_TRUE(used.insert(slots[i]).second) << "slot given twice: " << slots[i];
        }
    }
    EXPECT_LT(*used.rbegin(), 5000 + 500);

    kv::cleanup_remove_registered();
    for (const std::string &path : paths) EXPECT_EQ(exists(path), registered.count(path) == 0) << path;

    for (size_t i = 0; i < slots.size(); ++i)
        if (i >= 5000 || i % 2 == 1) kv::cleanup_unregister(slots[i]);
}

// A handler in the installer's manner: it defers while the registry is held,
// and otherwise counts the signal as handled.
volatile sig_atomic_t handled_signals = 0;
extern "C" void counting_handler(int signal_number) {
    if (kv::cleanup_defer_signal(signal_number)) return;
    handled_signals = handled_signals + 1;
}

TEST_F(CleanupRegistry, ASignalDuringAHoldIsHandledOnceWhenTheOutermostHoldEnds) {
    struct sigaction action {}, previous{};
    action.sa_handler = counting_handler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    handled_signals = 0;
    {
        kv::cleanup_hold outer;
        {
            kv::cleanup_hold inner;
            ::raise(SIGUSR1);
            EXPECT_EQ(handled_signals, 0);
        }
        EXPECT_EQ(handled_signals, 0) << "an inner hold's end is still within the outer one";
        ::raise(SIGUSR1);  // a second one while the first waits: one run of the handler
    }
    EXPECT_EQ(handled_signals, 1);
    ::raise(SIGUSR1);  // no hold: handled at once
    EXPECT_EQ(handled_signals, 2);
    {
        kv::cleanup_hold quiet;  // nothing arrived: nothing raised at its end
    }
    EXPECT_EQ(handled_signals, 2);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace

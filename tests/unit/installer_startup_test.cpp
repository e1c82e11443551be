#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "installer/driver.hpp"

namespace {

using namespace kv::install;

// Sets or unsets a variable for one test and restores it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        // Copied into a string because the setenv or unsetenv below may invalidate the pointer
        // getenv returned.
        if (const char *old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the guard; the string literals used here
    // do.
    const char *name_;
    std::optional<std::string> old_;
};

TEST(ChooseTempDir, PrefersTempThenTmpThenTheWorkingDirectory) {
    struct {
        const char *temp;
        const char *tmp;
        const char *expected;
    } cases[] = {
        {"/t1", "/t2", "/t1"},
        {nullptr, "/var/tmp", "/var/tmp"},
        {nullptr, nullptr, "."},
        // An empty value names no directory and counts as unset: it would
        // put the temporary program at the root.
        {"", "/var/tmp", "/var/tmp"},
        {nullptr, "", "."},
        {"", "", "."},
        {"", nullptr, "."},
    };
    for (const auto &c : cases) {
        ScopedEnv temp("TEMP", c.temp);
        ScopedEnv tmp("TMP", c.tmp);
        EXPECT_STREQ(choose_temp_dir(), c.expected)
            << "TEMP=" << (c.temp ? c.temp : "(unset)") << " TMP=" << (c.tmp ? c.tmp : "(unset)");
    }
}

}  // namespace

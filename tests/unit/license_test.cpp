/*
 * Checks two decisions around showing a license: which typed answers count as acceptance, and
 * which pager is chosen. The pager cases build real directories in a TempDir, because the choice
 * depends on which files exist there and may be executed.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "installer/license.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kv::install;

TEST(LicenseAnswer, OnlyYesOrYGoesOn) {
    struct answer_case {
        const char *answer;
        bool accepts;
    } cases[] = {
        {"yes\n", true}, {"y\n", true}, {"yes", true}, {" \tyes \r\n", true}, {"y", true},
        {"", false},     {"\n", false}, {"no\n", false}, {"n\n", false}, {"yess\n", false},
        {"ye\n", false}, {"yes please\n", false}, {"YES\n", false}, {"Y\n", false}, {"y y\n", false},
    };
    for (const answer_case &c : cases) EXPECT_EQ(accepts_license(c.answer), c.accepts) << '"' << c.answer << '"';
}

TEST(LicensePager, PagerThenLessThenMoreAlongAbsolutePathEntries) {
    kvtest::TempDir dir;
    const std::string with_less = dir / "with-less", with_more = dir / "with-more", empty = dir / "empty";
    for (const std::string &d : {with_less, with_more, empty}) ::mkdir(d.c_str(), 0755);
    kvtest::write_file(with_less + "/less", "#!/bin/sh\n");
    kvtest::write_file(with_more + "/more", "#!/bin/sh\n");
    ::chmod((with_less + "/less").c_str(), 0755);
    ::chmod((with_more + "/more").c_str(), 0755);
    // A name match alone is not enough: the search has to pass over this file and go on to "more"
    // in the next directory.
    kvtest::write_file(empty + "/less", "not runnable\n");  // without execute permission

    // An empty pager counts as unset. The name outranks the position in the path: with-more comes
    // first in two rows, yet "less" from with-less is chosen.
    struct pager_case {
        const char *pager;
        std::string path;
        std::string chosen;
        bool shell_command;
    } cases[] = {
        {"most -s", with_less, "most -s", true},
        {"", with_more + ":" + with_less, with_less + "/less", false},
        {nullptr, with_more + ":" + with_less, with_less + "/less", false},
        {nullptr, empty + ":" + with_more, with_more + "/more", false},
        {nullptr, empty, "", false},
        {nullptr, "", "", false},
        // Relative entries (the working directory) are never searched.
        {nullptr, "with-less:.:", "", false},
    };
    for (const pager_case &c : cases) {
        // Starts as the opposite of the expected value, so a call that leaves the flag unwritten
        // fails the row.
        bool shell = !c.shell_command;
        EXPECT_EQ(choose_pager(c.pager, c.path.c_str(), &shell), c.chosen) << c.path;
        EXPECT_EQ(shell, c.shell_command) << c.path;
    }
    // A null path is accepted like an empty one, and the flag is still written when nothing is
    // found.
    bool shell = true;
    EXPECT_EQ(choose_pager(nullptr, nullptr, &shell), "");
    EXPECT_FALSE(shell);
}

}  // namespace

// The journal's text: what a run writes reads back the same; a kill in the
// middle of an append leaves a torn last line that is left out, never
// believed; a head that is not whole refuses the journal.
#include <gtest/gtest.h>

#include <string>

#include "receipt/journal.hpp"

namespace {

using namespace kv::receipt;

// The digest bytes count up from `content`: 1 gives 1, 2, 3 and so on, 9 gives 9, 10, 11, so
// entries made with different values differ in every byte.
receipt_entry file(const std::string &path, unsigned char content) {
    receipt_entry entry;
    entry.path = path;
    entry.mode = 0755;
    // Above 4294967295, so a size cut to 32 bits on the way through the text would not compare
    // equal.
    entry.size = 12345678901ULL;
    for (size_t i = 0; i < SHA256_SIZE; ++i) entry.sha256[i] = static_cast<unsigned char>(content + i);
    return entry;
}

// A directory being removed is named by its path alone.
receipt_entry dir(const std::string &path, uint32_t mode = 0) {
    receipt_entry entry;
    entry.is_dir = entry.created = true;
    entry.mode = mode;
    entry.path = path;
    return entry;
}

// Holds what is hard to carry in a line of text: quotes, a newline and a backslash in the version,
// a blank and two unprintable bytes in a path.
journal sample() {
    journal j;
    j.name = "demo";
    j.version = "2.0 \"rc\"\n\\";
    j.package_crc = 0xdeadbeef;
    j.old_receipt = std::string(64, 'a');
    j.placed = {dir("lib", 0750), file("lib/odd name\x01\xff", 1)};
    j.saves = {"etc/app.conf.kvsave.1"};
    j.dropping = {file("legacy/old", 9), dir("legacy")};
    return j;
}

// The two size asserts guard the indexing below. A failed one returns from this helper only, and
// the calling test goes on.
void expect_same(const journal &got, const journal &want) {
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.package_crc, want.package_crc);
    EXPECT_EQ(got.old_receipt, want.old_receipt);
    EXPECT_EQ(got.saves, want.saves);
    ASSERT_EQ(got.placed.size(), want.placed.size());
    ASSERT_EQ(got.dropping.size(), want.dropping.size());
    // Size and digest count for files alone, as `dir` sets neither.
    auto same_entry = [](const receipt_entry &a, const receipt_entry &b) {
        return a.path == b.path && a.is_dir == b.is_dir && a.created == b.created && a.mode == b.mode &&
               (a.is_dir || (a.size == b.size && std::equal(a.sha256, a.sha256 + SHA256_SIZE, b.sha256)));
    };
    for (size_t i = 0; i < got.placed.size(); ++i) EXPECT_TRUE(same_entry(got.placed[i], want.placed[i])) << i;
    for (size_t i = 0; i < got.dropping.size(); ++i) EXPECT_TRUE(same_entry(got.dropping[i], want.dropping[i])) << i;
}

TEST(JournalFormat, WhatIsWrittenWholeOrLineByLineReadsBackTheSame) {
    const journal j = sample();
    journal read;
    std::string problem;
    ASSERT_TRUE(parse_journal(journal_text(j), &read, &problem)) << problem;
    expect_same(read, j);

    // A head, then the lines appended as a run appends them.
    journal head = j;
    // With the three lists empty, `journal_text` gives the head without entries, and the loops
    // below add each entry exactly once.
    head.placed.clear();
    head.saves.clear();
    head.dropping.clear();
    std::string text = journal_text(head);
    for (const receipt_entry &entry : j.placed) text += journal_placed_line(entry);
    for (const std::string &save : j.saves) text += journal_save_line(save);
    for (const receipt_entry &entry : j.dropping) text += journal_dropping_line(entry);
    // `read` still holds the first parse, so this also shows that parsing replaces the old
    // entries: appending would give four placed entries instead of two.
    ASSERT_TRUE(parse_journal(text, &read, &problem)) << problem;
    expect_same(read, j);
    EXPECT_EQ(text.find('\x01'), std::string::npos) << "odd bytes are escaped";
}

TEST(JournalFormat, ATornOrDamagedTailIsLeftOutAndWhatFollowsItToo) {
    journal j = sample();
    // The tails below carry a dropping line, so one wrongly believed shows up as an entry where
    // none is expected.
    j.dropping.clear();
    const std::string whole = journal_text(j);
    const std::string last = journal_dropping_line(file("legacy/old", 9));
    struct tail_case {
        const char *what;
        std::string tail;
    };
    std::string flipped = last;
    // The byte changes whatever it was: '1' becomes '2', anything else becomes '1'.
    flipped[10] = flipped[10] == '1' ? '2' : '1';
    // In the fourth case the second line is intact and is still left out, because it follows a
    // damaged one. In the last case the line is written whole and only its path rules it out.
    const tail_case cases[] = {
        {"cut before its newline", last.substr(0, last.size() - 1)},
        {"cut in its middle", last.substr(0, last.size() / 2)},
        {"a byte changed", flipped},
        {"a damaged line, then a whole one", flipped + last},
        {"a path that would leave the directory", journal_placed_line(file("../outside", 3))},
    };
    for (const tail_case &c : cases) {
        SCOPED_TRACE(c.what);
        journal read;
        std::string problem;
        // A bad tail is no failure: the parse succeeds with the entries before it.
        ASSERT_TRUE(parse_journal(whole + c.tail, &read, &problem)) << problem;
        expect_same(read, j);
    }
}

TEST(JournalFormat, AHeadThatIsNotWholeRefusesTheJournal) {
    const std::string text = journal_text(sample());
    // Offset of the first byte after the format line; the cut case keeps five bytes more.
    const size_t second_line = text.find('\n') + 1;
    struct head_case {
        const char *what;
        std::string text;
    };
    std::string renamed = text;
    // Same length and same letters, so neither a length nor a plain byte sum would notice the
    // edit.
    renamed.replace(renamed.find("name demo"), 9, "name omed");
    const head_case cases[] = {
        {"empty", ""},
        {"cut inside the head", text.substr(0, second_line + 5)},
        {"its name edited, the check not", renamed},
        {"another format", "kvinstall-receipt 1\n" + text.substr(second_line)},
        {"a receipt", "kvinstall-receipt 1\nname demo\n"},
    };
    for (const head_case &c : cases) {
        SCOPED_TRACE(c.what);
        journal read;
        std::string problem;
        EXPECT_FALSE(parse_journal(c.text, &read, &problem));
        // `problem` is new for each case, so a message left by an earlier one cannot satisfy this.
        EXPECT_FALSE(problem.empty());
    }
}

}  // namespace

#include "installer/word_wrap.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kv::install;

// Wraps a whole text the way the welcome handler does: in 1024-byte chunks.
std::string wrap(const std::string &text, size_t chunk_size = 1024) {
    std::string out;
    int column = 0;
    for (size_t at = 0; at < text.size(); at += chunk_size) {
        size_t n = std::min(chunk_size, text.size() - at);
        word_wrap_chunk(text.data() + at, n, &column, out);
    }
    return out;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Removes only the line feeds the wrap added: every other byte must survive.
std::string without_added_breaks(const std::string &original, const std::string &wrapped) {
    std::string result;
    size_t o = 0;
    for (char c : wrapped) {
        if (o < original.size() && original[o] == c) {
            result.push_back(c);
            ++o;
        }
    }
    return result;
}

TEST(WordWrap, LongParagraphBreaksBeforeTheWordThatWouldPassColumn75) {
    std::string paragraph;
    for (int i = 0; i < 40; ++i) paragraph += "word" + std::to_string(i) + " ";
    const std::string out = wrap(paragraph);
    EXPECT_EQ(without_added_breaks(paragraph, out), paragraph);
    for (const auto &line : lines_of(out)) {
        std::string trimmed = line.substr(0, line.find_last_not_of(' ') + 1);
        EXPECT_LE(trimmed.size(), 75u) << line;
    }
    // The blank before a moved word stays at the end of its line.
    auto lines = lines_of(out);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0].back(), ' ');
    // The first line is filled as far as the next word would not pass column 75.
    size_t next_word = lines[1].find(' ');
    EXPECT_GT(lines[0].size() + next_word, 75u);
}

TEST(WordWrap, ExactFitStaysOnTheLine) {
    // 70 characters, a blank, then a 4-letter word: 75 columns exactly.
    std::string text = std::string(70, 'a') + " bbbb cc";
    EXPECT_EQ(wrap(text), std::string(70, 'a') + " bbbb \ncc");
}

TEST(WordWrap, CarriageReturnAndTabCountOneColumnAndStay) {
    std::string text = "line one\r\nline\ttwo\r\n";
    EXPECT_EQ(wrap(text), text);
    // A CR before a blank counts one column: 73 + CR + blank = 75, so "x" moves.
    std::string crowded = std::string(73, 'a') + "\r x";
    EXPECT_EQ(wrap(crowded), std::string(73, 'a') + "\r \nx");
}

TEST(WordWrap, LineFeedResetsTheColumn) {
    std::string text = std::string(74, 'a') + "\n" + std::string(74, 'b') + " c";
    EXPECT_EQ(wrap(text), std::string(74, 'a') + "\n" + std::string(74, 'b') + " \nc");
}

TEST(WordWrap, OverlongWordGetsALineOfItsOwnAndIsWrittenWhole) {
    const std::string longword(100, 'x');
    EXPECT_EQ(wrap("ab " + longword + " cd"), "ab \n" + longword + " \ncd");
    // At the start of a line no empty line is added in front of it.
    EXPECT_EQ(wrap("a\n " + longword), "a\n " + std::string("\n") + longword);
    EXPECT_EQ(wrap(longword + " z"), longword + " \nz");
}

TEST(WordWrap, WordAtAChunkBoundaryIsNeverMoved) {
    // The word starting at byte 1024 is the first byte of the second chunk:
    // it is not measured, so it stays on the line even past column 75.
    std::string text = std::string(1023 - 59, '\n') + std::string(59, 'a') + " " + std::string(30, 'b');
    ASSERT_EQ(text[1023], ' ');
    ASSERT_EQ(text[1024], 'b');
    const std::string out = wrap(text);
    EXPECT_EQ(out, text);
    // The same text in a single chunk would break before the b's.
    EXPECT_NE(wrap(text, 4096), text);
}

TEST(WordWrap, ColumnCarriesAcrossChunks) {
    std::string out;
    int column = 0;
    std::string first(70, 'a');
    word_wrap_chunk(first.data(), first.size(), &column, out);
    EXPECT_EQ(column, 70);
    std::string second = " bbbbbbb";
    word_wrap_chunk(second.data(), second.size(), &column, out);
    EXPECT_EQ(out, first + " \nbbbbbbb");
    EXPECT_EQ(column, 7);
}

}  // namespace

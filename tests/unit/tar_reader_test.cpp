/*
 * Builds small tar streams in memory, feeds them to the reader and compares the events it reports,
 * written down as text lines, with the expected ones. A stream is a concatenation of sealed header
 * blocks and padded data, with end_block added where the archive should end properly. Transcript
 * passes itself as the callback context and drives one archive through tar_reader_begin,
 * tar_reader_feed in pieces and tar_reader_finish. The tests cover refused names, splits at odd
 * places, damaged streams and the reuse of a reader.
 */
#include "extract/tar_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kv::extract;

std::string seal(std::string block);

// A sealed header block: name, optional ustar prefix, type and size.
std::string header(const std::string &name, char type = '0', size_t size = 0, const std::string &prefix = "",
                   const char *mode = "0000644") {
    std::string block(512, '\0');
    std::memcpy(&block[0], name.data(), std::min<size_t>(name.size(), 100));
    std::memcpy(&block[100], mode, std::strlen(mode));
    char size_text[16];
    // Eleven octal digits with leading zeros: a size of 1245 becomes 00000002335. The twelfth byte
    // of the field stays NUL from the zeroed block.
    std::snprintf(size_text, sizeof size_text, "%011zo", size);
    std::memcpy(&block[124], size_text, 11);
    block[156] = type;
    if (prefix.empty()) {
        std::memcpy(&block[257], "ustar  \0", 8);
    } else {
        // The literal is split so that \0 and the digits 00 stay apart; written together they
        // would be read as the one octal escape \000 and the version digits would be lost.
        std::memcpy(&block[257], "ustar\0" "00", 8);
        std::memcpy(&block[345], prefix.data(), std::min<size_t>(prefix.size(), 155));
    }
    return seal(block);
}

// The block with its checksum computed again.
std::string seal(std::string block) {
    unsigned sum = 0;
    // The checksum field, bytes 148 to 155, counts as eight spaces whatever it holds, so a sealed
    // block can be changed and sealed again. Bytes are summed as unsigned, since char may be
    // signed.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    // The sum is at most 512 * 255 = 130560, 377000 in octal, so six digits are enough. The NUL
    // lands at 154, and the space goes after it.
    std::snprintf(&block[148], 8, "%06o", sum);
    block[155] = ' ';
    return block;
}

std::string file(const std::string &name, const std::string &data, const std::string &prefix = "") {
    std::string entry = header(name, '0', data.size(), prefix) + data;
    // Pads to the next multiple of 512: with 1245 bytes of data, 512 + 1245 = 1757 becomes 2048.
    // Without data the entry stays at the 512 bytes of its header.
    entry.resize((entry.size() + 511) / 512 * 512, '\0');
    return entry;
}
std::string directory(const std::string &name) { return header(name, '5'); }
const std::string end_block(1024, '\0');

// Everything the reader told, in order, as text lines.
struct Transcript {
    std::vector<std::string> lines;
    std::string data;
    tar_reader reader;
    // The context is this object's own address, so a Transcript must stay where it was made: a
    // copy's events would still write to the original.
    tar_reader_events events{this, on_member, on_data, on_member_end, on_end, on_damage};

    static Transcript &of(void *context) { return *static_cast<Transcript *>(context); }
    static void on_member(void *context, const tar_member &m) {
        const char *verdict = m.verdict == TAR_MEMBER_MAKE      ? "make"
                              : m.verdict == TAR_MEMBER_REFUSED ? "refuse"
                                                                : "end";
        std::string line = std::string(verdict) + " " + (m.is_directory ? "dir " : "file ") + m.name;
        if (m.verdict == TAR_MEMBER_REFUSED) line += std::string(": ") + tar_refusal_text(m.refusal);
        of(context).lines.push_back(line);
    }
    static void on_data(void *context, const char *bytes, size_t count) { of(context).data.append(bytes, count); }
    static void on_member_end(void *context, const tar_member &) { of(context).lines.push_back("whole"); }
    static void on_end(void *context) { of(context).lines.push_back("end block"); }
    static void on_damage(void *context, tar_damage damage, const char *member) {
        // The damage is printed as its number, which is what the expected lists name; a null
        // member becomes a dash.
        of(context).lines.push_back("damage " + std::to_string(damage) + " after " + (member ? member : "-"));
    }

    // Feeds the stream in pieces of the given size, then ends it.
    std::vector<std::string> read(const std::string &stream, size_t piece = 4096) {
        // Starts the reader afresh but leaves lines and data as they are, so a second read on the
        // same Transcript adds to what the first one told.
        tar_reader_begin(reader, events);
        for (size_t at = 0; at < stream.size(); at += piece)
            tar_reader_feed(reader, stream.data() + at, std::min(piece, stream.size() - at));
        tar_reader_finish(reader);
        return lines;
    }
};

std::vector<std::string> read_all(const std::string &stream, size_t piece = 4096) {
    Transcript t;
    return t.read(stream, piece);
}

using Lines = std::vector<std::string>;

TEST(TarReader, NameRules) {
    struct Case {
        const char *what;
        std::string stream;
        Lines expected;
    };
    const std::string outside = "the name leads outside the install directory";
    const std::string not_a_file = "a file cannot have a name that ends in \"/\" or \".\"";
    const std::string file_in_way = "a file of this archive is in its way";
    const std::string dir_in_way = "a directory of this archive is in its way";
    const std::string reserved = "the installer keeps its own files in .kvinstall";
    // A refused member is still read to its end, hence the "whole" after its line, and reading
    // goes on with the next member. An empty name instead ends the archive at once: its line is
    // the last, although another member and the zero blocks follow in the stream. Names are
    // compared by their parts, so ./a and a//b/c meet at a.
    const Case cases[] = {
        {"plain members", directory("d/") + file("d/f", "x"),
         {"make dir d/", "whole", "make file d/f", "whole", "end block"}},
        {"prefix joined with a slash", file("name", "", "some/prefix"),
         {"make file some/prefix/name", "whole", "end block"}},
        {"absolute", file("/etc/x", ""), {"refuse file /etc/x: " + outside, "whole", "end block"}},
        {"climbing", directory("a/../../b"), {"refuse dir a/../../b: " + outside, "whole", "end block"}},
        {"climbing through the prefix", file("x", "", ".."), {"refuse file ../x: " + outside, "whole", "end block"}},
        {"dots in a name are not ..", file("..a/b..", ""), {"make file ..a/b..", "whole", "end block"}},
        {"the installer's own directory", directory(".kvinstall/"),
         {"refuse dir .kvinstall/: " + reserved, "whole", "end block"}},
        {"a file in it, spelt oddly", file("./.kvinstall//uninstall-other", "x"),
         {"refuse file ./.kvinstall//uninstall-other: " + reserved, "whole", "end block"}},
        {"a file in it through the prefix", file("demo.receipt", "", ".kvinstall"),
         {"refuse file .kvinstall/demo.receipt: " + reserved, "whole", "end block"}},
        {"names that only look like it", file(".kvinstall2/x", "") + file("sub/.kvinstall/x", ""),
         {"make file .kvinstall2/x", "whole", "make file sub/.kvinstall/x", "whole", "end block"}},
        {"a file named .", file(".", ""), {"refuse file .: " + not_a_file, "whole", "end block"}},
        {"a file ending in /.", file("a/.", ""), {"refuse file a/.: " + not_a_file, "whole", "end block"}},
        {"a file ending in /", file("dir/", ""), {"refuse file dir/: " + not_a_file, "whole", "end block"}},
        {"a directory named . is the install directory", directory("./") + file("./a", ""),
         {"make dir ./", "whole", "make file ./a", "whole", "end block"}},
        {"file then directory of that name", file("x", "") + directory("x/"),
         {"make file x", "whole", "refuse dir x/: " + file_in_way, "whole", "end block"}},
        {"file then a member below it", file("a", "") + file("a/b", ""),
         {"make file a", "whole", "refuse file a/b: " + file_in_way, "whole", "end block"}},
        {"spelt differently", file("./a", "") + file("a//b/c", ""),
         {"make file ./a", "whole", "refuse file a//b/c: " + file_in_way, "whole", "end block"}},
        {"directory then file of that name", directory("x") + file("x", ""),
         {"make dir x", "whole", "refuse file x: " + dir_in_way, "whole", "end block"}},
        {"a parent made for a file is a directory", file("p/q", "") + file("p", ""),
         {"make file p/q", "whole", "refuse file p: " + dir_in_way, "whole", "end block"}},
        {"a file twice, a directory twice", file("f", "1") + file("f", "2") + directory("d") + directory("d/"),
         {"make file f", "whole", "make file f", "whole", "make dir d", "whole", "make dir d/", "whole", "end block"}},
        {"a refused member makes nothing", file("/x", "") + directory("x"),
         {"refuse file /x: " + outside, "whole", "make dir x", "whole", "end block"}},
        {"empty name ends the archive", header("", '0', 5) + file("after", ""), {"end file "}},
        {"empty name with a prefix ends it too", header("", '0', 0, "a") + file("evil", ""), {"end file "}},
        {"empty directory name ends it too", header("", '5') + file("after", ""), {"end dir "}},
    };
    for (const Case &c : cases) EXPECT_EQ(read_all(c.stream + end_block), c.expected) << c.what;
}

TEST(TarReader, DataAndPaddingComeApartAtAnySplit) {
    // 1245 = 2 * 512 + 221 leaves 291 bytes of padding, while the 512 bytes of second fill their
    // block and need none.
    const std::string first(1245, 'a');
    const std::string second(512, 'b');
    const std::string stream = file("one", first) + directory("d") + file("d/two", second) + file("empty", "") +
                               end_block + file("ignored", "after the end");
    const Lines expected = {"make file one", "whole", "make dir d", "whole", "make file d/two", "whole",
                            "make file empty", "whole", "end block"};
    // Pieces of 511 and 513 drift across the block boundaries by one byte at a time; 100000 is
    // more than the whole stream of 6144 bytes, which then arrives in one call.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{511}, size_t{512}, size_t{513}, size_t{100000}}) {
        Transcript t;
        EXPECT_EQ(t.read(stream, piece), expected) << "pieces of " << piece;
        EXPECT_EQ(t.data, first + second) << "pieces of " << piece;
    }
}

TEST(TarReader, DirectoriesCarryNoDataWhateverTheirSize) {
    Transcript t;
    // The header claims 600 bytes but none follow. A reader that believed it would skip 1024
    // bytes, exactly the entry of f, and f would be missing from the lines.
    EXPECT_EQ(t.read(header("d", '5', 600) + file("f", "x") + end_block),
              (Lines{"make dir d", "whole", "make file f", "whole", "end block"}));
    EXPECT_EQ(t.data, "x");
}

TEST(TarReader, Damage) {
    std::string bad_checksum = file("bad", "data");
    bad_checksum[150] = bad_checksum[150] == '1' ? '2' : '1';
    // Here 300 of 700 data bytes arrive, so the member is never whole. The next stream stops after
    // 800, past the data but before the padding ends at 1024, so its member is whole before the
    // damage is told.
    const std::string cut_data = file("cut", std::string(700, 'c')).substr(0, 512 + 300);
    const std::string cut_padding = file("short", std::string(700, 's')).substr(0, 512 + 800);
    struct Case {
        const char *what;
        std::string stream;
        Lines expected;
    };
    // The header with the bad size is sealed again after the edit; otherwise the checksum would
    // fail first and give damage 1 instead of 2.
    const Case cases[] = {
        {"bad checksum stops the reading", file("a", "") + bad_checksum + file("b", "") + end_block,
         {"make file a", "whole", "damage 1 after a"}},
        {"bad checksum first", bad_checksum + end_block, {"damage 1 after -"}},
        {"size not a number", seal(header("a", '0', 0).replace(124, 3, "12x")) + end_block, {"damage 2 after -"}},
        {"cut inside data", cut_data, {"make file cut", "damage 3 after cut"}},
        {"cut inside padding", cut_padding, {"make file short", "whole", "damage 4 after short"}},
        {"cut inside a header", file("a", "") + std::string(100, 'x'), {"make file a", "whole", "damage 5 after a"}},
        {"no end block", file("a", ""), {"make file a", "whole", "damage 6 after a"}},
        {"an empty stream has no end block", "", {"damage 6 after -"}},
    };
    for (const Case &c : cases) EXPECT_EQ(read_all(c.stream), c.expected) << c.what;
}

TEST(TarReader, BeginForgetsTheLastArchive) {
    Transcript t;
    // Leaves the reader knowing a as a file and holding part of a header; neither may affect the
    // next archive.
    t.read(file("a", "") + std::string(100, 'x'));
    t.lines.clear();
    EXPECT_EQ(t.read(directory("a") + end_block), (Lines{"make dir a", "whole", "end block"}))
        << "a file of another archive is not in the way";
}

}  // namespace

// The receipt's text: what is written reads back the same whatever bytes the
// fields hold, and every malformed receipt is refused as a whole.
#include <sodium/crypto_hash_sha256.h>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <string>

#include "receipt/receipt.hpp"

namespace {

using namespace kv::receipt;

// The round-trip fixture, with values picked to strain the text form. Links stay empty, which
// keeps the written receipt at version 1. It is returned by value, so a test can add to its own
// copy without touching another's.
contents sample() {
    contents r;
    r.name = "tool-kit_2.0+x";
    // The blank before "end" is needed: a hex escape in a C++ literal takes every hex digit that
    // follows, so "\x94end" would draw the "e" into the escape.
    r.version = "1.0 \"beta\"\\\t\n\r\x01\x7f\xff\xe2\x80\x94 end";
    r.installed = 1700000000;
    r.package_crc = 0x0badf00d;
    r.signer = "b3e0d4ae50f29cd78ac3b80a12c61db509757684bc23b134a7c7ebf04dd77c8e";
    r.undo_script = true;
    receipt_entry dir;
    dir.is_dir = true;
    dir.created = true;
    dir.mode = 0755;
    dir.path = "share/a b";
    // push_back stores a copy, so the same object can be altered below for the second directory
    // without changing this one.
    r.entries.push_back(dir);
    dir.created = false;
    // The set-group-ID bit here and set-user-ID on the files below make four-digit octal modes, so
    // a reader that kept only the nine permission bits would fail the comparison.
    dir.mode = 02775;
    dir.path = "etc";
    r.entries.push_back(dir);
    receipt_entry file;
    file.mode = 04755;
    // Larger than 4294967295, so a size squeezed through 32 bits would not read back.
    file.size = 123456789012ULL;
    // The multiples wrap at 256 and give bytes of both kinds that hex code gets wrong: i = 0 gives
    // 00 and i = 7 gives 259 - 256 = 03, which need their leading zero, and i = 4 gives 0x94,
    // which is negative as a signed char.
    for (size_t i = 0; i < SHA256_SIZE; ++i) file.sha256[i] = static_cast<unsigned char>(i * 37);
    file.path = "share/a b/odd\\name\n\x01\xff\x80.txt";
    r.entries.push_back(file);
    file.path = "etc/app.conf";
    // An empty file in the same receipt; it keeps the mode and hash set above, since only path and
    // size are replaced.
    file.size = 0;
    r.entries.push_back(file);
    return r;
}

// A receipt text with the correct end line, so that a test reaches the
// checks of the lines themselves.
std::string sealed(const std::string &body) {
    unsigned char digest[SHA256_SIZE];
    // The digest covers everything before the word "end", including the last line feed. A body
    // must therefore bring its own final line feed, or "end" would join its last line.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(body.data()), body.size());
    return body + "end " + hex_of(digest, sizeof digest) + "\n";
}

// Ends in a line feed so that a case can append one item line and seal the result.
const std::string HEAD = "kvinstall-receipt 1\nname demo\nversion 1.0\ninstalled 1\npackage-crc 00000000\n"
                         "signer -\nundo-script no\n";
// 64 hex digits, the right length for 32 bytes, so a file line using it is not refused for its
// hash.
const std::string HASH = std::string(64, 'a');
const std::string V2_HEAD = "kvinstall-receipt 2\nname demo\n";

TEST(ReceiptFormat, OddBytesReadBackExactly) {
    const contents written = sample();
    const std::string text = receipt_text(written);
    // One line per item: no field may bring a line feed, blank or control
    // character of its own.
    for (char c : text) EXPECT_TRUE(c == '\n' || (c >= ' ' && c < 0x7f)) << static_cast<int>(c);
    // In the text a backslash itself becomes \x5c, so an escape in the receipt can't be confused
    // with a backslash that was in the name. The slash and the dot stay as they are.
    EXPECT_NE(text.find("odd\\x5cname\\x0a\\x01\\xff\\x80.txt"), std::string::npos) << text;

    contents read;
    std::string problem;
    ASSERT_TRUE(parse_receipt(text, &read, &problem)) << problem << "\n" << text;
    EXPECT_EQ(read.name, written.name);
    EXPECT_EQ(read.version, written.version);
    EXPECT_EQ(read.installed, written.installed);
    EXPECT_EQ(read.package_crc, written.package_crc);
    EXPECT_EQ(read.signer, written.signer);
    EXPECT_EQ(read.undo_script, written.undo_script);
    // Must be an ASSERT: the loop below indexes written.entries by the count read, and would run
    // past the end if more entries came back than were written.
    ASSERT_EQ(read.entries.size(), written.entries.size());
    for (size_t i = 0; i < read.entries.size(); ++i) {
        const receipt_entry &a = read.entries[i], &b = written.entries[i];
        EXPECT_EQ(a.is_dir, b.is_dir) << i;
        EXPECT_EQ(a.created, b.created) << i;
        EXPECT_EQ(a.mode, b.mode) << i;
        EXPECT_EQ(a.size, b.size) << i;
        // Comparing the hex texts compares the bytes themselves and prints readable digits on
        // failure.
        EXPECT_EQ(hex_of(a.sha256, SHA256_SIZE), hex_of(b.sha256, SHA256_SIZE)) << i;
        EXPECT_EQ(a.path, b.path) << i;
    }
    // And the text of what was read is the text that was written.
    EXPECT_EQ(receipt_text(read), text);
}

TEST(ReceiptFormat, LinksReadBackAndOnlyAReceiptWithLinksIsVersion2) {
    contents written = sample();
    const std::string without = receipt_text(written);
    // The 20 characters include the line feed, so a version such as 10 would not match.
    EXPECT_EQ(without.compare(0, 20, "kvinstall-receipt 1\n"), 0) << without;
    // A link's target, unlike its path, may be absolute or climb with "..": both forms must
    // survive here, while the malformed cases refuse such paths.
    written.links = {{"data", "/srv/data"}, {"share/a b", "../elsewhere/odd \\name"}};
    const std::string text = receipt_text(written);
    EXPECT_EQ(text.compare(0, 20, "kvinstall-receipt 2\n"), 0) << text;
    // Blanks separate the fields of a link line, so those inside a path or target must be written
    // as \x20. The line feeds at both ends of the pattern pin the whole line.
    EXPECT_NE(text.find("\nlink share/a\\x20b ../elsewhere/odd\\x20\\x5cname\n"), std::string::npos) << text;
    contents read;
    std::string problem;
    ASSERT_TRUE(parse_receipt(text, &read, &problem)) << problem << "\n" << text;
    EXPECT_EQ(read.links, written.links);
    EXPECT_EQ(read.entries.size(), written.entries.size());
    EXPECT_EQ(receipt_text(read), text);
}

TEST(ReceiptFormat, AnUnsignedReceiptWithoutEntriesReadsBack) {
    contents written;
    written.name = "a";
    written.version = "1";
    contents read;
    std::string problem;
    ASSERT_TRUE(parse_receipt(receipt_text(written), &read, &problem)) << problem;
    EXPECT_TRUE(read.signer.empty());
    EXPECT_FALSE(read.undo_script);
    EXPECT_TRUE(read.entries.empty());
    // Proves that HEAD alone is accepted, so a malformed case built on it is refused for the line
    // it adds and not for the head.
    EXPECT_TRUE(parse_receipt(sealed(HEAD), &read, &problem)) << problem;
}

struct malformed_case {
    const char *what;
    std::string text;
    const char *problem;  // a part of the reason given
};

TEST(ReceiptFormat, EveryMalformedReceiptIsRefused) {
    const std::string good = receipt_text(sample());
    std::string edited = good;
    // The end line keeps the digest of the unedited text, so a single changed letter must show as
    // a checksum mismatch.
    edited[good.find("etc/app.conf")] = 'E';
    std::string wrong_hash = good;
    // The last character is the line feed, so size() - 2 is the final digest digit. It is swapped
    // for another valid digit, leaving the form right and only the value wrong.
    wrong_hash[good.size() - 2] = wrong_hash[good.size() - 2] == '0' ? '1' : '0';
    std::string upper_hash = good.substr(0, good.rfind("end ") + 4);
    // The range is computed once, before the loop lengthens upper_hash, so it holds just the
    // digest and its line feed; toupper leaves digits and the line feed unchanged.
    for (char c : good.substr(upper_hash.size())) upper_hash += static_cast<char>(std::toupper(c));

    // Unsealed texts test the end line and checksum; sealed ones get past those to the line
    // checks. The expected reason also fixes the order of work: "\x2e\x2e/x" must be reported as
    // leaving the directory, so escapes are decoded before the path is judged. The oversized size
    // is 2^64, one more than 64 bits hold.
    const malformed_case cases[] = {
        // The checksum and the end line.
        {"a content byte changed", edited, "checksum"},
        {"a checksum digit changed", wrong_hash, "checksum"},
        {"the checksum in capitals", upper_hash, "checksum"},
        {"no end line", HEAD, "end line"},
        {"cut inside the end line", good.substr(0, good.size() - 10), "end line"},
        {"no line feed after the end line", good.substr(0, good.size() - 1), "end line"},
        {"a line after the end line", good + "file 644 0 " + HASH + " x\n", "checksum"},
        {"empty", "", "end line"},
        // The version line.
        {"another format version", sealed("kvinstall-receipt 3\nname demo\n"), "version 3"},
        {"a version that is no number", sealed("kvinstall-receipt one\nname demo\n"), "version"},
        {"a version with a sign", sealed("kvinstall-receipt +1\nname demo\n"), "version"},
        {"a word after the version", sealed("kvinstall-receipt 1 x\nname demo\n"), "not a receipt"},
        {"another first word", sealed("kvinstall-receipts 1\nname demo\n"), "not a receipt"},
        {"the version line not first", sealed("name demo\nkvinstall-receipt 1\n"), "not a receipt"},
        // Escapes.
        {"an escape cut short", sealed(HEAD + "file 644 0 " + HASH + " a\\x4\n"), "malformed"},
        {"an escape of no hex digits", sealed(HEAD + "file 644 0 " + HASH + " a\\xzz\n"), "malformed"},
        {"an escape in capitals", sealed(HEAD + "file 644 0 " + HASH + " a\\x4A\n"), "malformed"},
        {"an escape of another letter", sealed(HEAD + "file 644 0 " + HASH + " a\\y41\n"), "malformed"},
        {"a lone backslash at the end", sealed(HEAD + "dir 755 created a\\\n"), "malformed"},
        {"a bad escape in the signer", sealed("kvinstall-receipt 1\nname demo\nsigner ab\\q1\n"), "malformed"},
        {"a bad escape in the version", sealed("kvinstall-receipt 1\nname demo\nversion 1\\x\n"), "malformed"},
        // Paths that leave the directory.
        {"an absolute path", sealed(HEAD + "file 644 0 " + HASH + " /etc/passwd\n"), "leaves"},
        {"a .. component", sealed(HEAD + "file 644 0 " + HASH + " a/../../b\n"), "leaves"},
        {"a path of ..", sealed(HEAD + "dir 755 created ..\n"), "leaves"},
        {"a .. made of escapes", sealed(HEAD + "file 644 0 " + HASH + " \\x2e\\x2e/x\n"), "leaves"},
        {"an escaped leading slash", sealed(HEAD + "dir 755 existing \\x2fetc\n"), "leaves"},
        {"a . component", sealed(HEAD + "file 644 0 " + HASH + " ./a\n"), "leaves"},
        {"an empty component", sealed(HEAD + "file 644 0 " + HASH + " a//b\n"), "leaves"},
        {"a zero byte", sealed(HEAD + "file 644 0 " + HASH + " a\\x00b\n"), "leaves"},
        {"an empty path", sealed(HEAD + "file 644 0 " + HASH + " \n"), "leaves"},
        // Lines of the wrong form.
        {"no name", sealed("kvinstall-receipt 1\nversion 1\n"), "names no package"},
        {"a name with a slash", sealed("kvinstall-receipt 1\nname a/b\n"), "malformed"},
        {"a name of ..", sealed("kvinstall-receipt 1\nname \\x2e\\x2e\n"), "malformed"},
        {"an unknown item", sealed(HEAD + "fifo 777 a\n"), "malformed"},
        // Link lines: only in version 2, and they lead nowhere outside.
        {"a link line in version 1", sealed(HEAD + "link data /srv/data\n"), "malformed"},
        {"a link without its target", sealed(V2_HEAD + "link data\n"), "malformed"},
        {"a link with an empty target", sealed(V2_HEAD + "link data \n"), "malformed"},
        {"a link whose target holds a zero byte", sealed(V2_HEAD + "link data /srv\\x00x\n"), "malformed"},
        {"a link at a path that leaves", sealed(V2_HEAD + "link ../data /srv/data\n"), "leaves"},
        {"a link at an absolute path", sealed(V2_HEAD + "link /data /srv/data\n"), "leaves"},
        {"an empty line", sealed(HEAD + "\n"), "malformed"},
        {"a file without its hash", sealed(HEAD + "file 644 0 a\n"), "malformed"},
        {"a short hash", sealed(HEAD + "file 644 0 " + HASH.substr(2) + " a\n"), "malformed"},
        {"a mode that is not octal", sealed(HEAD + "file 698 0 " + HASH + " a\n"), "malformed"},
        {"a negative size", sealed(HEAD + "file 644 -1 " + HASH + " a\n"), "malformed"},
        {"a size past 64 bits", sealed(HEAD + "file 644 18446744073709551616 " + HASH + " a\n"), "malformed"},
        {"a dir neither created nor existing", sealed(HEAD + "dir 755 made a\n"), "malformed"},
        {"two blanks between fields", sealed(HEAD + "dir 755  created a\n"), "malformed"},
        {"a CRC of seven digits", sealed("kvinstall-receipt 1\nname demo\npackage-crc 0000000\n"), "malformed"},
        {"undo-script maybe", sealed("kvinstall-receipt 1\nname demo\nundo-script maybe\n"), "malformed"},
    };
    for (const malformed_case &c : cases) {
        contents read;
        std::string problem;
        EXPECT_FALSE(parse_receipt(c.text, &read, &problem)) << c.what;
        // A refusal alone proves little, since a text may fail for some other fault; the reason
        // shows that the intended check caught it.
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
    }
}

TEST(ReceiptFormat, PathsAndNamesThatMayStand) {
    // Only a whole component of "." or ".." is refused, so "a..b", "..c" and "..." are ordinary
    // names.
    for (const char *path : {"a", "a/b", "a b/c", ".hidden", "a..b/..c", "..."})
        EXPECT_TRUE(receipt_path_valid(path)) << path;
    // "a/" fails like "a//b", because the slash leaves an empty component after it.
    for (const char *path : {"", "/", "/a", "a/", "a//b", ".", "..", "a/.", "a/..", "../a", "./a"})
        EXPECT_FALSE(receipt_path_valid(path)) << path;
    // Bounded, so that every file name made from it fits.
    const std::string longest(kv::format::PACKAGE_NAME_MAX, 'n'), too_long = longest + "n";
    for (const char *name : {"a", "A.b_c-d+e", "...", "1"}) EXPECT_TRUE(package_name_valid(name)) << name;
    EXPECT_TRUE(package_name_valid(longest));
    // Builds the longest temporary name: a leading dot, the uninstaller's name, and a suffix with
    // the largest 32-bit number, ten digits. Raising PACKAGE_NAME_MAX or lengthening the
    // uninstaller's name may break this limit.
    EXPECT_LE(("." + uninstaller_file_name(longest) + ".tmp-4294967295").size(), size_t{NAME_MAX});
    // Names are stricter than paths: a blank is fine in a path but refused here, as are a slash, a
    // backslash, a line feed and bytes outside ASCII.
    for (const char *name : {"", ".", "..", "a/b", "a b", "a\\b", "caf\xc3\xa9", "a\n"})
        EXPECT_FALSE(package_name_valid(name)) << name;
    // One character over the limit; with the accepted longest name above, this pins the bound
    // exactly.
    EXPECT_FALSE(package_name_valid(too_long));
}

}  // namespace

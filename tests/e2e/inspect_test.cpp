// Looking inside packages without running them: kvpack list, verify, extract,
// keygen and sign, and the package's own --help, --version, --list, --check
// and --extract, on packages from kvpack build and on damaged ones.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;
namespace fs = std::filesystem;

// One ustar member for hand-made archives.
std::string tar_member(const std::string &name, const std::string &data, char type = '0', unsigned mode = 0644,
                       bool good_checksum = true) {
    // A ustar header is one 512-byte block whose unset bytes stay NUL. The name goes in at offset
    // 0 and its length is not checked, so keep it within the 100 bytes before the mode field; a
    // longer one would be overwritten by the mode.
    std::string block(512, '\0');
    block.replace(0, name.size(), name);
    char field[16];
    // Seven octal digits fill the field up to its eighth byte, which stays NUL as the terminator:
    // 04755 becomes "0004755". The set-user-ID and set-group-ID cases need the digits above 0777
    // kept.
    std::snprintf(field, sizeof field, "%07o", mode);
    block.replace(100, 7, field);
    block.replace(108, 7, "0000000");
    block.replace(116, 7, "0000000");
    // The size is eleven octal digits, again with a NUL left behind them. 2000 bytes of data give
    // "00000003720". It is the unpadded size, since a reader rounds up to whole blocks by itself.
    std::snprintf(field, sizeof field, "%011lo", static_cast<unsigned long>(data.size()));
    block.replace(124, 11, field);
    block.replace(136, 11, "00000000000");
    block[156] = type;
    // The explicit length keeps the NUL after "ustar". As a plain literal it would count as five
    // characters, and replacing six by five would shift the rest of the header and leave a block
    // of 511 bytes.
    block.replace(257, 6, std::string("ustar\0", 6));
    block.replace(263, 2, "00");
    // The checksum is defined over the header with its own field read as eight spaces, so these go
    // in before the sum is taken. Any field set after this point would make the checksum wrong.
    block.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    // One too many is enough for a mismatch and leaves the rest of the header well formed, so a
    // reader can object to nothing but the checksum.
    if (!good_checksum) sum += 1;
    // Six digits are enough: 512 bytes of at most 255 add up to 130560, which is 377000 in octal.
    // Digits and NUL replace seven of the eight spaces and the last space stays, the usual form of
    // this field.
    std::snprintf(field, sizeof field, "%06o", sum);
    block.replace(148, 7, std::string(field, 6) + '\0');
    std::string padded = data;
    // Data is padded with NULs to whole blocks: 3 bytes take 512, 2000 take 2048, and empty data
    // takes none, so a link member is just its header.
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return block + padded;
}

// Two zero blocks mark the end of a tar archive. They are kept apart from tar_member so that a
// test can join several members, or leave the end out on purpose.
std::string tar_end() { return std::string(1024, '\0'); }

// Compresses through the system's bzip2, from standard input to standard output. A failure is
// recorded but does not stop the test, so later checks may then fail on an empty or partial
// stream; look at this one first.
std::string bzip2(const std::string &bytes) {
    RunOptions options;
    options.args = {"-c"};
    options.stdin_text = bytes;
    RunResult result = run_program("/bin/bzip2", options);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    return result.out;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A byte a terminal would act on: C0 but the line feed, DEL, and the C1
// controls (UTF-8 encoded, or as single bytes outside UTF-8).
bool has_terminal_control(const std::string &text) {
    // Bytes are compared as unsigned char, because with a signed char everything from 0x80 up
    // would be negative and pass for a C0 control. A tab counts as a control too, so a caller that
    // allows tabs has to remove them first.
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return true;
        // U+0080 to U+009F are encoded as c2 80 to c2 9f. The é of the tests, c3 a9, has another
        // lead byte and is let through.
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
        // A byte in the C1 range counts as standing alone at the start of the text or after a byte
        // below 0xc0, as the 9b in "raw\x9b". Right after a lead byte it belongs to a character,
        // as the 82 in e2 82 ac.
        if (byte >= 0x80 && byte <= 0x9f && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0xc0)) return true;
    }
    return false;
}

std::string last_line(const std::string &text) {
    // One final line feed is left out, so the result is the last line of text and not the
    // emptiness after it. For "a\nb\n" end is 3, the search backwards from 2 finds the line feed
    // at 1, and the result is "b". Empty text gives an empty string.
    size_t end = text.empty() || text.back() != '\n' ? text.size() : text.size() - 1;
    size_t begin = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
}

// Fixture for the whole suite. Its helpers build packages in the scratch directory and also run
// them there by default, so the marks that a setup script or program would leave end up where the
// tests look for them.
class Inspect : public ScratchTest {
  protected:

    // A package with one record of every kind. Its setup script and program
    // leave marks in the directory they run in.
    std::string good_package(const std::string &name = "good.run") {
        // The modes differ on purpose, 0755 here and 0640 below, so that listing and extraction
        // can be seen to carry over the mode of each member and not a common default.
        file("tree/bin/tool", "#!/bin/sh\necho tool\n", 0755);
        file("tree/share/doc.txt", std::string(1300, 'd'), 0640);
        file("welcome.txt", "Line one\nLine two\nLine three\n");
        file("setup.sh", "#!/bin/sh\ntouch \"$INSTALL_ROOT/script-ran\"\n");
        file("program.sh", "#!/bin/sh\ntouch program-ran\n");
        std::string pkg = path(name);
        // The records follow the order of these options: env, welcome, archive, script, program.
        // Tests index them from 0 (middle_of(pkg, 2) is in the archive), while the tools count
        // from 1 ("record 3", record-4.sh). Adding or moving an option here shifts both.
        build_package(pkg, {"--env", "A=1", "--welcome", path("welcome.txt"), "--archive", path("tree"), "--script",
                            path("setup.sh"), "--program", path("program.sh")});
        return pkg;
    }

    // A package whose only archive is the given tar stream, stored as a raw
    // record: kvpack would refuse a doubtful one given with --archive-tar-bz2.
    std::string package_with_tar(const std::string &name, const std::string &tar) {
        // The compressed tar stays in the scratch directory as the package's name plus ".tar.bz2",
        // and ListJsonEscapes puts that same file into a second package.
        std::string tarball = file(name + ".tar.bz2", bzip2(tar));
        std::string pkg = path(name);
        // Type 2 is an archive record, as verify's messages call it. It is the sole record here,
        // so problems in it are reported for record 1.
        build_package(pkg, {"--raw-record", "2", tarball});
        return pkg;
    }

    // Runs the package itself, not kvpack. Without a cwd it runs in the scratch directory, so that
    // path("program-ran") would exist if an inspecting option started the program after all.
    RunResult package_option(const std::string &pkg, std::vector<std::string> args, const std::string &cwd = "") {
        RunOptions options;
        options.args = std::move(args);
        options.cwd = cwd.empty() ? dir_.path() : cwd;
        return run_program(pkg, options);
    }

};

// ---- list ---------------------------------------------------------------------

TEST_F(Inspect, ListShowsTheHeaderAndEveryRecordWithItsContent) {
    std::string pkg = good_package();
    RunResult result = run_kvpack({"list", pkg});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    const std::string &out = result.out;
    // The harness reads the layout by itself, so the offset that kvpack prints is compared with a
    // second reading of the same file.
    PackageLayout layout = read_package_layout(pkg);
    EXPECT_TRUE(contains(out, "marker offset   " + std::to_string(layout.header_offset))) << out;
    EXPECT_TRUE(contains(out, "(matches the file)")) << out;
    EXPECT_TRUE(contains(out, "signature       unsigned")) << out;
    // Some parts pin the form of a line as well as its content: "- 0640         1300
    // share/doc.txt" holds the kind, the mode, the size in its column and the name. A change of
    // the column widths has to be made here too.
    for (const char *part : {"env", "A=1", "welcome", "3 lines", "| Line one", "archive", "bin/tool", "- 0755",
                             "- 0640         1300  share/doc.txt", "d 0755", "script", "program"})
        EXPECT_TRUE(contains(out, part)) << part << "\n" << out;
    EXPECT_FALSE(contains(out, "touch")) << "script text only with --script";
    EXPECT_TRUE(contains(run_kvpack({"list", "--script", pkg}).out, "touch \"$INSTALL_ROOT/script-ran\""));
}

TEST_F(Inspect, ListJsonParsesAndRoundTripsTheFigures) {
    std::string pkg = good_package();
    RunResult result = run_kvpack({"list", "--json", pkg});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    nlohmann::json doc = nlohmann::json::parse(result.out);
    PackageLayout layout = read_package_layout(pkg);
    EXPECT_EQ(doc["file_size"], layout.file_size);
    EXPECT_EQ(doc["marker_offset"], layout.header_offset);
    EXPECT_EQ(doc["payload_length"], layout.payload_length);
    // Eight hexadecimal digits and the terminating NUL. The JSON holds the CRC as a string with
    // leading zeros, so the expected text is padded in the same way.
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", layout.stored_crc);
    EXPECT_EQ(doc["stored_crc"], crc);
    // The package is undamaged, so the stored CRC also serves as the expected value of the
    // computed one.
    EXPECT_EQ(doc["computed_crc"], crc);
    EXPECT_EQ(doc["crc_ok"], true);
    EXPECT_EQ(doc["signature"]["state"], "unsigned");
    // A fatal check, since the loop and the fixed indexes below would otherwise run on records
    // that are not there.
    ASSERT_EQ(doc["records"].size(), layout.records.size());
    for (size_t i = 0; i < layout.records.size(); ++i) {
        EXPECT_EQ(doc["records"][i]["offset"], layout.records[i].head_offset);
        EXPECT_EQ(doc["records"][i]["length"], layout.records[i].length);
        EXPECT_EQ(doc["records"][i]["type"], layout.records[i].type);
    }
    EXPECT_EQ(doc["records"][0]["text"], "A=1");
    EXPECT_EQ(doc["records"][1]["lines"], 3);
    EXPECT_EQ(doc["records"][1]["first_lines"][1], "Line two");
    const nlohmann::json &archive = doc["records"][2];
    // The archive's body is cut out of the file, unpacked and parsed by the harness, so names,
    // modes and sizes are compared with the packed bytes and not with another answer from kvpack.
    std::string tar = bunzip2(read_file(pkg).substr(layout.records[2].body_offset(), layout.records[2].length));
    EXPECT_EQ(archive["unpacked_size"], tar.size());
    std::vector<TarEntry> entries = parse_tar(tar);
    ASSERT_EQ(archive["members"].size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(archive["members"][i]["name"], entries[i].name);
        EXPECT_EQ(archive["members"][i]["mode"], entries[i].mode);
        EXPECT_EQ(archive["members"][i]["size"], entries[i].size);
    }
    // The size reported for the script is that of the source file given to --script, however many
    // bytes its record takes in the package.
    EXPECT_EQ(doc["records"][3]["unpacked_size"], read_file(path("setup.sh")).size());
    EXPECT_TRUE(doc["problems"].empty());
}

// ---- verify and --check on damaged packages --------------------------------

struct damage_case {
    // Printed with a failed check, because the loop over the table would not show otherwise which
    // damage was at work.
    const char *what;
    // Damages the package at pkg (built by good_package) in place.
    void (*damage)(const std::string &pkg);
    const char *expected;  // a part of the problem line
};

// Toggling one bit makes sure that the byte really changes, which writing a fixed value would not.
// The file keeps its length, and the CRC is left as it was. The offset has to lie inside the file.
void flip(const std::string &pkg, uint64_t offset) {
    std::string bytes = read_file(pkg);
    patch_file(pkg, offset, std::string(1, static_cast<char>(bytes[offset] ^ 0x20)));
}

// Takes the record's index from 0 and reads the layout afresh from the file. A body of 3 bytes
// gives body_offset() + 1. The middle keeps clear of the record's head, so the damage hits content
// and not a length or type.
uint64_t middle_of(const std::string &pkg, size_t record) {
    PackageRecord r = read_package_layout(pkg).records[record];
    return r.body_offset() + r.length / 2;
}

// The first five cases leave the CRC alone, and the CRC is what reports them. Most of the later
// ones make it right again, so that the fault has to be found by looking into the header or the
// records. The lambdas capture nothing, as they must to become plain function pointers.
const damage_case DAMAGE_CASES[] = {
    {"a byte of the environment record", [](const std::string &p) { flip(p, middle_of(p, 0)); }, "CRC mismatch"},
    {"a byte of the welcome text", [](const std::string &p) { flip(p, middle_of(p, 1)); }, "CRC mismatch"},
    {"a byte of the archive", [](const std::string &p) { flip(p, middle_of(p, 2)); }, "CRC mismatch"},
    {"a byte of the setup script", [](const std::string &p) { flip(p, middle_of(p, 3)); }, "CRC mismatch"},
    {"a byte of the program", [](const std::string &p) { flip(p, middle_of(p, 4)); }, "CRC mismatch"},
    {"a byte of the archive, CRC made right",
     [](const std::string &p) {
         // The flip comes first and the CRC second; the other way round the CRC would not match
         // and hide the problem in the record. Index 2 is the "record 3" of the message.
         flip(p, middle_of(p, 2));
         update_package_crc(p);
     },
     "record 3 (archive at offset"},
    {"a byte of the script, CRC made right",
     [](const std::string &p) {
         flip(p, middle_of(p, 3));
         update_package_crc(p);
     },
     "record 4 (script at offset"},
    {"the file cut short",
     [](const std::string &p) { resize_file(p, read_package_layout(p).file_size - 10); },
     "its header says"},
    {"the file cut short, length and CRC made right",
     [](const std::string &p) {
         // With the header's length and the CRC made to fit the shorter file, what still disagrees
         // is the last record's own length, which now runs 10 bytes past the end.
         resize_file(p, read_package_layout(p).file_size - 10);
         update_package_length_and_crc(p);
     },
     "reaches past the end of the file"},
    {"the file cut inside the environment record, length and CRC made right",
     [](const std::string &p) {
         // Keeps the head of the first record and one byte of its body, so the walk over the
         // records breaks off at record 1 instead of at the last one.
         resize_file(p, read_package_layout(p).records.at(0).body_offset() + 1);
         update_package_length_and_crc(p);
     },
     "record 1 (env at offset"},
    {"a wrong payload length",
     [](const std::string &p) {
         PackageLayout layout = read_package_layout(p);
         // Writes the big-endian payload length at offset 24 of the header, one more than the
         // payload has. The CRC is then made right, so the length is left as the thing to complain
         // about.
         patch_file(p, layout.header_offset + 24, be32(layout.payload_length + 1));
         update_package_crc(p);
     },
     "its header says"},
    {"a record head cut short",
     [](const std::string &p) {
         // Writing at the file's size appends two bytes, too few for a record head. They are then
         // counted into the length and the CRC, so they are read as the start of one more record.
         // The explicit 2 is needed, as the literal would otherwise be an empty string.
         patch_file(p, read_package_layout(p).file_size, std::string("\0\0", 2));
         update_package_length_and_crc(p);
     },
     "cut short by the end of the file"},
};

TEST_F(Inspect, VerifyAndCheckNameEveryDamage) {
    std::string pristine = good_package();
    // The undamaged package has to pass first. Otherwise a verify that rejects everything would
    // satisfy the exit status checks below.
    RunResult intact = run_kvpack({"verify", pristine});
    EXPECT_EQ(intact.exit_status, 0) << intact.describe();
    EXPECT_TRUE(contains(intact.out, "intact"));
    EXPECT_EQ(package_option(pristine, {"--check"}).exit_status, 0);

    for (const damage_case &c : DAMAGE_CASES) {
        std::string pkg = path("damaged.run");
        // Every round starts from the pristine package under the same name, so one kind of damage
        // cannot add to the one before.
        fs::copy_file(pristine, pkg, fs::copy_options::overwrite_existing);
        c.damage(pkg);
        RunResult verify = run_kvpack({"verify", pkg});
        EXPECT_EQ(verify.exit_status, 1) << c.what << "\n" << verify.describe();
        EXPECT_TRUE(contains(verify.out, c.expected)) << c.what << "\n" << verify.describe();
        // The damage lies behind the installer program at the front of the file, so the package
        // can still start and has to find the same fault in itself as kvpack does, described with
        // the same words.
        RunResult check = package_option(pkg, {"--check"});
        EXPECT_EQ(check.exit_status, 1) << c.what << "\n" << check.describe();
        EXPECT_TRUE(contains(check.out, c.expected)) << c.what << "\n" << check.describe();
        RunResult list = run_kvpack({"list", pkg});
        EXPECT_EQ(list.exit_status, 1) << c.what << "\n" << list.describe();
        EXPECT_TRUE(contains(list.out, "problems (")) << c.what << "\n" << list.out;
        // The directory is shared by all rounds and must not appear in any of them: extraction has
        // to check the whole package before it creates anything.
        RunResult extract = run_kvpack({"extract", pkg, path("out")});
        EXPECT_EQ(extract.exit_status, 1) << c.what << "\n" << extract.describe();
        EXPECT_FALSE(fs::exists(path("out"))) << c.what << ": nothing is written";
        EXPECT_FALSE(fs::exists(path("program-ran"))) << c.what;
    }
}

TEST_F(Inspect, VerifyReportsUnknownTypesAndTarProblemsByRecordAndMember) {
    std::string raw = file("raw", "body");
    std::string unknown = path("unknown.run");
    // The unknown record comes second, so the report has to count past a good one: "record 2".
    build_package(unknown, {"--env", "A=1", "--raw-record", "200", raw});
    RunResult result = run_kvpack({"verify", unknown});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(contains(result.out, "record 2 (unknown at offset")) << result.out;
    EXPECT_TRUE(contains(result.out, "unknown record type 200")) << result.out;

    // Each tar is compressed properly and the package's CRC is right, so the fault shows when the
    // members are read. "data cut short" keeps the header and 512 of 2000 data bytes. A bad header
    // is reported by the member before it, or as the first header when there is none.
    struct {
        const char *what;
        std::string tar;
        const char *expected;
    } cases[] = {
        {"bad checksum", tar_member("a.txt", "aaa") + tar_member("b.txt", "bbb", '0', 0644, false) + tar_end(),
         "member \"a.txt\": the next tar header has a wrong checksum"},
        {"bad checksum first", tar_member("a.txt", "aaa", '0', 0644, false) + tar_end(),
         "the first tar header has a wrong checksum"},
        {"no end block", tar_member("a.txt", "aaa"), "no end-of-archive block"},
        {"data cut short", tar_member("a.txt", std::string(2000, 'a')).substr(0, 1024),
         "member \"a.txt\": the archive ends inside this member's data"},
        {"symbolic link", tar_member("link", "", '2') + tar_end(),
         "member \"link\": a symbolic link to \"\" would be installed as an empty file"},
        {"absolute name", tar_member("/x", "x") + tar_end(), "member \"/x\": the name reaches outside"},
        {"parent component", tar_member("a/../../x", "x") + tar_end(), "member \"a/../../x\": the name reaches outside"},
        {"set-user-ID", tar_member("su", "x", '0', 04755) + tar_end(),
         "member \"su\": the mode 4755 has the set-user-ID or set-group-ID bit"},
        {"set-group-ID", tar_member("sg", "x", '0', 02755) + tar_end(),
         "member \"sg\": the mode 2755 has the set-user-ID or set-group-ID bit"},
    };
    for (const auto &c : cases) {
        std::string pkg = package_with_tar("tar.run", c.tar);
        RunResult verify = run_kvpack({"verify", pkg});
        EXPECT_EQ(verify.exit_status, 1) << c.what << "\n" << verify.describe();
        // Where and what are checked apart: the record's position here, the member and its problem
        // in the next line.
        EXPECT_TRUE(contains(verify.out, "record 1 (archive at offset")) << c.what << "\n" << verify.out;
        EXPECT_TRUE(contains(verify.out, c.expected)) << c.what << "\n" << verify.out;
    }
}

// An archive record with an empty body installs nothing and the installation
// goes on: verify and --check do not call it damage, but name it, since
// kvpack never writes one. Stored as an archive of its own, an empty file
// is refused like an empty stream.
TEST_F(Inspect, AnEmptyArchiveBodyIsNamedButNotDamage) {
    const std::string empty = file("empty", "");
    // All three types are reported as an archive, and all three have to treat an empty body alike.
    for (const char *type : {"2", "10", "20"}) {
        SCOPED_TRACE(std::string("type ") + type);
        const std::string pkg = path(std::string("empty-") + type + ".run");
        // The environment records on both sides show that reading goes on after the empty record.
        // The second one is found only if the body's length of 0 is stepped over correctly.
        build_package(pkg, {"--env", "A=1", "--raw-record", type, empty, "--env", "B=2"});
        const uint64_t offset = read_package_layout(pkg).records.at(1).head_offset;
        // The offset in the message is that of the record's head, not of its body, and the note
        // ends its line with no further text.
        const std::string note = "record 2 (archive at offset " + std::to_string(offset) +
                                 "): the body is empty; the installer installs nothing from it\n";
        RunResult verify = run_kvpack({"verify", pkg});
        EXPECT_EQ(verify.exit_status, 0) << verify.describe();
        EXPECT_TRUE(contains(verify.out, note)) << verify.out;
        // The note must not change the verdict: the exit status stays 0 and the last line still
        // says intact.
        EXPECT_EQ(last_line(verify.out), pkg + ": intact");
        RunResult check = package_option(pkg, {"--check"});
        EXPECT_EQ(check.exit_status, 0) << check.describe();
        EXPECT_TRUE(contains(check.out, note)) << check.out;

        const std::string target = path(std::string("target-") + type);
        RunResult installed = package_option(pkg, {"--target", target});
        EXPECT_EQ(installed.exit_status, 0) << installed.describe();
        EXPECT_TRUE(contains(installed.out, "Installation successfully completed.")) << installed.out;
        // is_empty throws for a path that does not exist, so this also requires that the installer
        // has created the target directory.
        EXPECT_TRUE(fs::is_empty(target)) << "nothing installed";
    }

    // The output directory is made beforehand and holds nothing else, so the check after each
    // refused build notices a package and a leftover temporary file alike.
    fs::create_directories(path("out"));
    for (const char *option : {"--archive-tar-bz2", "--archive10-tar-bz2", "--archive-tar-zst"}) {
        RunResult refused = run_kvpack({"build", "-o", path("out/pkg"), option, empty});
        EXPECT_EQ(refused.exit_status, 1) << option << refused.describe();
        EXPECT_TRUE(contains(refused.err, "kvpack: " + empty + " (" + option + ") cannot be installed as it is"))
            << refused.err;
        EXPECT_TRUE(contains(refused.err, "  the file is empty; an archive holds at least its end-of-archive block\n"))
            << refused.err;
        EXPECT_TRUE(fs::is_empty(path("out"))) << option;
    }
}

TEST_F(Inspect, ListJsonEscapesQuotesBackslashesAndControlBytesAndKeepsTheRest) {
    // UTF-8 ("\xc3\xa9", "\xe2\x82\xac") reads back byte for byte; a byte that
    // is no part of a character (\xff) reads back as the code point of its value.
    const std::string odd = std::string("q\"b\\t\tc\x01\x1f n\n e ~\x7f \xc3\xa9\xe2\x82\xac");
    // The first name holds quotes, a backslash, control bytes and UTF-8. The second holds a byte
    // that is not valid UTF-8 and would make the JSON itself invalid if it were copied as it is.
    std::string pkg = package_with_tar("odd.run", tar_member("m" + odd, "x") + tar_member("s\xff", "y") + tar_end());
    std::string with_env = path("odd-env.run");
    // The environment entry goes in as a raw record of type 12, so its body is these exact bytes,
    // line feeds and control bytes included.
    ASSERT_TRUE(build_package(with_env, {"--raw-record", "12", file("env.body", "A=" + odd), "--raw-record", "2",
                                         path("odd.run.tar.bz2")}));
    RunResult result = run_kvpack({"list", "--json", with_env});
    nlohmann::json doc;
    // The parser throws on a bare control byte or on invalid UTF-8 inside a string, so getting
    // through it is already half of the test.
    ASSERT_NO_THROW(doc = nlohmann::json::parse(result.out)) << result.out;
    EXPECT_EQ(doc["records"][0]["text"], "A=" + odd);
    EXPECT_EQ(doc["records"][1]["members"][0]["name"], "m" + odd);
    // The byte ff is shown as U+00FF, which in UTF-8 is c3 bf.
    EXPECT_EQ(doc["records"][1]["members"][1]["name"], "s\xc3\xbf");
}

TEST_F(Inspect, ListCountsTheWelcomeTextsLines) {
    // A line feed ends a line and does not begin another, so "1\n…7\n" has 7 lines, and a last
    // line without one still counts: "one\ntwo" has 2. The count covers the whole text, while
    // first_lines stops at five. Empty text has no lines and an empty list.
    const struct {
        std::string text;
        unsigned lines;
        std::vector<std::string> first;
    } cases[] = {
        {"", 0, {}},
        {"one\ntwo", 2, {"one", "two"}},
        {"only", 1, {"only"}},
        {"1\n2\n3\n4\n5\n6\n7\n", 7, {"1", "2", "3", "4", "5"}},
        {"1\n2\n3\n4\n5\n6", 6, {"1", "2", "3", "4", "5"}},
    };
    for (const auto &c : cases) {
        std::string pkg = path("welcome.run");
        ASSERT_TRUE(build_package(pkg, {"--welcome", file("welcome.txt", c.text)}));
        RunResult result = run_kvpack({"list", "--json", pkg});
        ASSERT_EQ(result.exit_status, 0) << result.describe();
        const nlohmann::json welcome = nlohmann::json::parse(result.out)["records"][0];
        EXPECT_EQ(welcome["lines"], c.lines) << c.text;
        // The expected list is turned into a JSON array, so for empty text the field has to be an
        // empty array and not null or absent.
        EXPECT_EQ(welcome["first_lines"], nlohmann::json(c.first)) << c.text;
        RunResult text = run_kvpack({"list", pkg});
        // The line feed in the expected text matters: without it "1 line" would also be found in
        // "1 lines". Zero takes the plural.
        EXPECT_TRUE(contains(text.out, std::to_string(c.lines) + (c.lines == 1 ? " line\n" : " lines\n")))
            << c.text << "\n" << text.out;
    }
}

TEST_F(Inspect, VerifyAndTheInstallerAgreeOnTheEnvironmentEntryLimit) {
    // One length on each side of the limit: 1023 bytes pass and 1024 do not. A difference of one
    // between kvpack and the installer would show here.
    const struct {
        size_t length;
        bool intact;
    } cases[] = {{1023, true}, {1024, false}};
    for (const auto &c : cases) {
        std::string pkg = path("env.run");
        // "L=" counts towards the length, so the value is two shorter: 1021 characters for an
        // entry of 1023. As a raw record the entry reaches the package without the handling of
        // --env.
        ASSERT_TRUE(build_package(pkg, {"--raw-record", "12", file("body", "L=" + std::string(c.length - 2, 'x'))}));
        RunResult verify = run_kvpack({"verify", pkg});
        EXPECT_EQ(verify.exit_status, c.intact ? 0 : 1) << c.length << "\n" << verify.describe();
        EXPECT_EQ(contains(verify.out, "the installer stops at more than 1023"), !c.intact)
            << c.length << "\n" << verify.out;
        // The package is really run here, since the limit that verify announces has to be the one
        // at which the installer stops.
        RunResult install = run_program(pkg, {});
        EXPECT_EQ(contains(install.out, "Environment variable too long in setup file"), !c.intact)
            << c.length << "\n" << install.describe();
    }
}

TEST_F(Inspect, ADoubleDashEndsKvpacksOptions) {
    // The name has to reach kvpack with its leading dash, hence the relative name and the cwd
    // below. An absolute path begins with a slash and would never be taken for an option.
    good_package("-odd.run");
    RunOptions options;
    options.args = {"list", "--", "-odd.run"};
    options.cwd = dir_.path();
    RunResult relative = run_program(kvpack_path(), options);
    EXPECT_EQ(relative.exit_status, 0) << relative.describe();
    EXPECT_TRUE(contains(relative.out, "bin/tool")) << relative.out;
}

// ---- extract ----------------------------------------------------------------

TEST_F(Inspect, ExtractWritesWhatTheInstallerWouldWithTheSameModesAndRunsNothing) {
    std::string pkg = good_package();
    RunResult result = run_kvpack({"extract", pkg, path("out")});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(read_file(path("out/bin/tool")), "#!/bin/sh\necho tool\n");
    struct stat status;
    ASSERT_EQ(::stat(path("out/bin/tool").c_str(), &status), 0);
    // The mask takes in the set-user-ID, set-group-ID and sticky bits too, so an extra one of
    // these would also fail the comparison.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(path("out/share/doc.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // Without --scripts the script is not written out either. The number in the name is the
    // record's position counted from 1, so the script, at index 3, is record 4.
    EXPECT_FALSE(fs::exists(path("out/record-4.sh")));
    EXPECT_FALSE(fs::exists(path("out/script-ran")));
    EXPECT_FALSE(fs::exists(path("program-ran")));

    RunResult scripts = run_kvpack({"extract", "--scripts", pkg, path("with-scripts")});
    ASSERT_EQ(scripts.exit_status, 0) << scripts.describe();
    // The script and the program come out byte for byte as they were packed, which makes the
    // source files the expected content.
    EXPECT_EQ(read_file(path("with-scripts/record-4.sh")), read_file(path("setup.sh")));
    EXPECT_EQ(read_file(path("with-scripts/record-5.program")), read_file(path("program.sh")));
    ASSERT_EQ(::stat(path("with-scripts/record-4.sh").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0111, 0u) << "nothing is made runnable";
    EXPECT_FALSE(fs::exists(path("with-scripts/script-ran")));

    // An existing empty directory is as good as a new one.
    fs::create_directories(path("empty"));
    // An existing directory is accepted here because it is empty; the two extractions above had
    // theirs created by kvpack.
    RunResult into_empty = run_kvpack({"extract", pkg, path("empty")});
    EXPECT_EQ(into_empty.exit_status, 0) << into_empty.describe();
    EXPECT_EQ(read_file(path("empty/bin/tool")), "#!/bin/sh\necho tool\n");

    // A script that cannot be written whole is a failure, not a success; the
    // archive's files fit under the limit.
    file("small/x", "x\n");
    // 4011 bytes, well over the limit of 1000 set below, while the archive's one file has 2.
    file("big.sh", "#!/bin/sh\n" + std::string(4000, '#') + "\n");
    std::string big_script = path("big-script.run");
    build_package(big_script, {"--archive", path("small"), "--script", path("big.sh")});
    for (bool scripts : {false, true}) {
        RunOptions limited;
        limited.args = {"extract", big_script, path(scripts ? "limited-scripts" : "limited")};
        // Puts the option right behind the command word, giving extract --scripts PACKAGE DIR.
        if (scripts) limited.args.insert(limited.args.begin() + 1, "--scripts");
        limited.file_size_limit = 1000;
        RunResult result = run_program(kvpack_path(), limited);
        // Without --scripts the large script is not written, so the limit is not reached and the
        // same package extracts with status 0. With it the write fails, and the exit status has to
        // say so.
        EXPECT_EQ(result.exit_status, scripts ? 1 : 0) << "--scripts " << scripts << "\n" << result.describe();
    }
}

TEST_F(Inspect, ExtractRefusesNamesOutsideTheDirectory) {
    for (const std::string &name : {std::string("../x"), std::string("/x"), std::string("a/../../x")}) {
        // The harmless member comes first. An extraction that checked names while writing would
        // already have put fine.txt in place before it met the bad one.
        std::string pkg = package_with_tar("escape.run", tar_member("fine.txt", "ok") + tar_member(name, "bad") + tar_end());
        RunResult result = run_kvpack({"extract", pkg, path("out")});
        EXPECT_EQ(result.exit_status, 1) << name << "\n" << result.describe();
        EXPECT_TRUE(contains(result.err, "nothing extracted")) << result.describe();
        // Seen from "out", both "../x" and "a/../../x" lead to this path, one level above the
        // directory asked for.
        EXPECT_FALSE(fs::exists(path("x"))) << name;
        EXPECT_FALSE(fs::exists(path("out/fine.txt"))) << name << ": nothing at all is written";
        // The package's own --extract has to refuse the same names as kvpack does.
        RunResult own = package_option(pkg, {"--extract", path("out")});
        EXPECT_EQ(own.exit_status, 1) << name << "\n" << own.describe();
        EXPECT_FALSE(fs::exists(path("x"))) << name;
    }
}

// Starts argv[0] with the rest as its arguments, waits (a minute at most)
// until `ready` holds, sends the signal and returns the wait status; -1 when
// it could not start or ended before it was ready.
template <typename Ready>
int interrupt_when(const std::vector<std::string> &argv, int signal_number, Ready ready) {
    // From here to execv the child sets up its own process group, signals, environment and
    // streams. If execv fails it leaves by _exit, which does not run the test program's exit
    // handlers or flush its copied buffers.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        // An ignored signal stays ignored across execv. If the tests were started with one of
        // these ignored, the program might not end by it, so the defaults are put back first.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
        ::setenv("KVINSTALL_THREADS", "2", 1);
        const int null = ::open("/dev/null", O_RDWR);
        // With all three streams on /dev/null the program cannot wait for input from a terminal,
        // and its output does not mix with the test's report.
        for (int fd : {0, 1, 2}) ::dup2(null, fd);
        std::vector<char *> args;
        // The pointers refer to the strings in argv, which outlive them up to the execv call.
        // execv does not change the arguments, so casting the const away is harmless, and the
        // array has to end with a null pointer.
        for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (child < 0) return -1;
    // From here the parent leaves the child to the harness, which watches the condition, sends the
    // signal and collects the status.
    return signal_when_ready(child, signal_number, ready);
}

// An interrupted extraction removes the writer's temporary files from DIR, as
// an interrupted installation does, and ends by the signal; what is in place
// is whole.
TEST_F(Inspect, AnInterruptedExtractLeavesNoTemporaryFileAndEndsByTheSignal) {
    // 24 files of 800000 bytes, 19.2 million bytes in all, keep the extraction busy long enough
    // for a temporary file to be seen and the signal to arrive before the end. Fewer or smaller
    // files could finish first.
    constexpr int FILES = 24;
    for (int i = 0; i < FILES; ++i) file("big/data/f" + std::to_string(i), bytes_of(800000, 40 + i, 26));
    const std::string pkg = path("big.run");
    ASSERT_TRUE(build_package(pkg, {"--archive", path("big")}));
    const std::string by_kvpack = path("by-kvpack"), by_package = path("by-package");
    // Each way of extracting gets a directory of its own, so files written by the first cannot be
    // taken for those of the second.
    const struct {
        const char *name;
        std::string into;
        std::vector<std::string> argv;
    } extractions[] = {
        {"kvpack extract", by_kvpack, {kvpack_path(), "extract", "--threads", "2", pkg, by_kvpack}},
        {"--extract", by_package, {pkg, "--extract", by_package}},
    };
    for (const auto &extraction : extractions) {
        const std::string &into = extraction.into;
        // The signal waits for a temporary file to exist, not for a fixed time. An earlier one
        // could arrive when there is nothing to clean up, and the check for leftovers would prove
        // nothing.
        const int status = interrupt_when(extraction.argv, SIGTERM, [&] { return any_temporary_below(into); });
        // WIFSIGNALED tells an end by the signal from a program that catches it and exits with a
        // status. The status -1 is ruled out first, as it stands for a failed start or an early
        // end and is no wait status.
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
            << extraction.name << ": status " << status;
        EXPECT_FALSE(any_temporary_below(into)) << extraction.name << ": a temporary file was left";
        int whole_files = 0;
        for (int i = 0; i < FILES; ++i) {
            const std::string name = into + "/data/f" + std::to_string(i);
            // A missing file is expected after an interrupt. One that is there under its final
            // name has to be complete, so a partly written file must not be visible there.
            if (!fs::exists(name)) continue;
            // bytes_of is called with the same arguments as when the file was made, so it has to
            // give the same bytes again. The comparison is a plain == because a failed EXPECT_EQ
            // would print 800000 bytes twice.
            EXPECT_TRUE(read_file(name) == bytes_of(800000, 40 + i, 26)) << extraction.name << ": " << name;
            ++whole_files;
        }
        // If all 24 files were there, the interrupt would have come too late to test anything.
        EXPECT_LT(whole_files, FILES) << extraction.name << ": the interrupt came after the extraction";
    }
}

// A member at the name a script or program is written to would replace it
// (or be replaced by it): whoever reviews the script would read what the
// package put there. Such a package is not extracted with --scripts at all.
TEST_F(Inspect, ExtractScriptsRefusesMembersAtTheScriptsNames) {
    std::string setup = file("setup.sh", "#!/bin/sh\necho the real script\n");
    // One member name against one script record. The order of the records decides the script's
    // number and so its file name: record-1.sh when it comes first, record-2.sh after the archive.
    struct collision {
        bool script_first;  // the script record before the archive record
        // Kept as it is spelled in the archive. "./record-2.sh" and ".//record-2.sh" name the same
        // file as "record-2.sh", and "record-1.sh/inside" would need a directory where the script
        // is to go, so comparing plain strings is not enough to refuse them.
        std::string member;
    } cases[] = {
        {false, "record-2.sh"},   // archive 1, script 2: the script would replace the member
        {true, "record-1.sh"},    // script 1, archive 2: the member would replace the script
        {false, "./record-2.sh"},
        {false, ".//record-2.sh"},
        {true, "record-1.sh/inside"},
    };
    for (const collision &c : cases) {
        SCOPED_TRACE(c.member);
        std::string tarball = file("collide.tar.bz2", bzip2(tar_member("fine.txt", "ok") +
                                                             tar_member(c.member, "echo the package's text\n") +
                                                             tar_end()));
        std::string pkg = path("collide.run");
        // The old package is removed before each build, so that a failed build leaves none to test
        // instead of the one from the round before.
        fs::remove(pkg);
        if (c.script_first) build_package(pkg, {"--script", setup, "--raw-record", "2", tarball});
        else build_package(pkg, {"--raw-record", "2", tarball, "--script", setup});
        fs::remove_all(path("out"));
        RunResult result = run_kvpack({"extract", "--scripts", pkg, path("out")});
        EXPECT_EQ(result.exit_status, 1) << result.describe();
        // The message has to quote the name in the archive's own spelling, "./" included, not a
        // tidied form.
        EXPECT_TRUE(contains(result.err, "member \"" + c.member + "\"")) << result.describe();
        EXPECT_TRUE(contains(result.err, "nothing extracted")) << result.describe();
        EXPECT_FALSE(fs::exists(path("out/fine.txt"))) << "nothing at all is written";
        // Without the scripts there is nothing to collide with.
        RunResult tree_only = run_kvpack({"extract", pkg, path("tree-only")});
        EXPECT_EQ(tree_only.exit_status, 0) << tree_only.describe();
        // Removed so that the next round does not extract into a directory that already holds
        // files.
        fs::remove_all(path("tree-only"));
    }
    // Names that only look alike are fine.
    std::string tarball = file("near.tar.bz2", bzip2(tar_member("record-2.sh.txt", "a") +
                                                      tar_member("sub/record-2.sh", "b") + tar_end()));
    // A longer name and the same name in a subdirectory are different files. Refusing them would
    // mean that the check matches a part of the path instead of the whole.
    std::string pkg = path("near.run");
    build_package(pkg, {"--raw-record", "2", tarball, "--script", setup});
    RunResult near = run_kvpack({"extract", "--scripts", pkg, path("near")});
    EXPECT_EQ(near.exit_status, 0) << near.describe();
    EXPECT_EQ(read_file(path("near/record-2.sh")), read_file(setup));
    EXPECT_EQ(read_file(path("near/sub/record-2.sh")), "b");
}

// ---- what reaches the terminal ----------------------------------------------

// Every text view of a package escapes the backslash and every control byte
// (C0, DEL, C1), in member names, problems and the package's own file name,
// so an ESC byte and the four characters "\x1b" never look alike.
TEST_F(Inspect, TextViewsEscapeEveryControlByteAndTheBackslash) {
    // ESC is in the first name as a byte and in the second as a backslash and digits, so the two
    // must come out differently. "raw\x9b" and "byte" are separate literals because the
    // hexadecimal escape would otherwise take in the b. The last name also reaches outside the
    // directory, which brings it into a problem line.
    std::string tarball = file("names.tar.bz2", bzip2(tar_member("esc\033[2Jname", "1") +
                                                       tar_member("lit\\033[2Jname", "2") +
                                                       tar_member("c1\xc2\x9bname", "3") +
                                                       tar_member("raw\x9b" "byte", "4") +
                                                       tar_member("caf\xc3\xa9", "5") +
                                                       tar_member("../up\033]0;t\007", "6") + tar_end()));
    std::string pkg = path("pkg\033]0;t\007.run");
    build_package(pkg, {"--raw-record", "2", tarball});
    // The same path as it should be printed: ESC as \033 and BEL as \a. The path holds no
    // backslash of its own that would need doubling.
    const std::string shown_pkg = path("pkg\\033]0;t\\a.run");
    struct view {
        const char *what;
        RunResult result;
        std::vector<std::string> shows;
    } views[] = {
        {"list",
         run_kvpack({"list", pkg}),
         {"package " + shown_pkg + "\n", "esc\\033[2Jname\n", "lit\\\\033[2Jname\n", "c1\\302\\233name\n",
          "raw\\233byte\n", "caf\xc3\xa9\n", "member \"../up\\033]0;t\\a\""}},
        {"verify", run_kvpack({"verify", pkg}), {"member \"../up\\033]0;t\\a\"", shown_pkg + ": 1 problem\n"}},
        {"--list",
         package_option(pkg, {"--list"}),
         {"esc\\033[2Jname\n", "lit\\\\033[2Jname\n", "c1\\302\\233name\n", "member \"../up\\033]0;t\\a\""}},
        {"--check", package_option(pkg, {"--check"}), {"member \"../up\\033]0;t\\a\""}},
    };
    for (const view &v : views) {
        SCOPED_TRACE(v.what);
        // The status is 1 in all four views because "../up…" is a problem of the package, not
        // because of the control bytes.
        EXPECT_EQ(v.result.exit_status, 1) << v.result.describe();
        EXPECT_FALSE(has_terminal_control(v.result.out)) << v.result.out;
        for (const std::string &part : v.shows) EXPECT_TRUE(contains(v.result.out, part)) << part << "\n" << v.result.out;
    }
    // JSON keeps every byte, as before.
    RunResult json = run_kvpack({"list", "--json", pkg});
    EXPECT_TRUE(contains(json.out, "\"esc\\u001b[2Jname\"")) << json.out;
    EXPECT_TRUE(contains(json.out, "\"lit\\\\033[2Jname\"")) << json.out;
}

// A script is shown line by line as it reads, backslashes and tabs included;
// only what a terminal would act on is escaped, and the end line says so.
TEST_F(Inspect, ListScriptShowsTheScriptLineByLine) {
    // The printf line holds backslashes followed by letters, the next line starts with a real tab,
    // and the one after it has an ESC and a carriage return. The last line has no line feed, so
    // the listing has to add one before its end line.
    std::string script = file("setup.sh", "#!/bin/sh\nprintf 'a\\tb\\n'\n\tindented\n\033[2Jhidden\r\nlast");
    std::string pkg = path("script.run");
    build_package(pkg, {"--script", script});
    RunResult result = run_kvpack({"list", "--script", pkg});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    // The two characters counted are the ESC and the carriage return. Tabs and the script's own
    // backslashes are printed as they are and do not count.
    EXPECT_TRUE(contains(result.out, "--- script ---\n#!/bin/sh\nprintf 'a\\tb\\n'\n\tindented\n"
                                     "\\033[2Jhidden\\r\nlast\n"
                                     "       --- end of script (2 control characters shown as \\ escapes) ---\n"))
        << result.out;
    std::string without_tabs = result.out;
    // has_terminal_control takes a tab for a control, and tabs are allowed in this view, so they
    // are removed before the check.
    std::erase(without_tabs, '\t');
    EXPECT_FALSE(has_terminal_control(without_tabs)) << result.out;

    std::string plain = path("plain.run");
    // With nothing escaped the end line carries no count at all, not a count of 0.
    build_package(plain, {"--script", file("plain.sh", "#!/bin/sh\necho fine\n")});
    EXPECT_TRUE(contains(run_kvpack({"list", "--script", plain}).out,
                         "--- script ---\n#!/bin/sh\necho fine\n       --- end of script ---\n"));
}

// ---- the package's own options --------------------------------------------

TEST_F(Inspect, PackageHelpAndVersionDoNothingElse) {
    std::string pkg = good_package();
    RunResult help = package_option(pkg, {"--help"});
    EXPECT_EQ(help.exit_status, 0) << help.describe();
    for (const char *option : {"-d", "-gz", "-program", "-quiet", "--target DIR", "--list", "--check", "--extract DIR"})
        EXPECT_TRUE(contains(help.out, option)) << option;
    EXPECT_EQ(help.err, "");

    RunResult version = package_option(pkg, {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    // rfind with position 0 can match at the very start alone, so the version has to be the first
    // thing printed.
    EXPECT_TRUE(version.out.rfind("KVINSTALL v1.007", 0) == 0) << version.out;
    EXPECT_EQ(version.err, "");
}

TEST_F(Inspect, PackageListCheckAndExtractRunNothingAndAskNothing) {
    std::string pkg = good_package();
    // The options run in a directory of their own below the scratch directory, and the search for
    // marks further down starts at the scratch directory itself, so it covers both.
    fs::create_directories(path("work"));
    RunResult list = package_option(pkg, {"--list"}, path("work"));
    EXPECT_EQ(list.exit_status, 0) << list.describe();
    EXPECT_TRUE(contains(list.out, "bin/tool")) << list.out;
    // This is the installer's question for a target directory. Its absence shows that --list
    // answers and ends before the installation begins.
    EXPECT_FALSE(contains(list.out, "Directory where to install")) << list.out;

    RunResult check = package_option(pkg, {"--check"}, path("work"));
    EXPECT_EQ(check.exit_status, 0) << check.describe();
    EXPECT_TRUE(contains(check.out, "intact"));

    // work/new does not exist, so two levels would have to be created, and that is refused.
    // work/unpacked in the next call lacks just its last component and is created.
    RunResult extract = package_option(pkg, {"--extract", path("work/new/dir")}, path("work"));
    EXPECT_EQ(extract.exit_status, 1) << "only the last component is created\n" << extract.describe();
    extract = package_option(pkg, {"--extract", path("work/unpacked")}, path("work"));
    EXPECT_EQ(extract.exit_status, 0) << extract.describe();
    EXPECT_EQ(read_file(path("work/unpacked/bin/tool")), "#!/bin/sh\necho tool\n");

    // Not a single mark of the setup script or the program, anywhere.
    for (const auto &entry : fs::recursive_directory_iterator(dir_.path()))
        EXPECT_TRUE(entry.path().filename() != "script-ran" && entry.path().filename() != "program-ran")
            << entry.path();
    // Without its directory the option is an error and must not fall through to a normal
    // installation.
    RunResult usage = package_option(pkg, {"--extract"});
    EXPECT_EQ(usage.exit_status, 1) << usage.describe();
}

// ---- signatures -------------------------------------------------------------

TEST_F(Inspect, KeygenWritesAPrivateSecretKeyAndNeverReplacesOne) {
    ASSERT_EQ(run_kvpack({"keygen", path("vendor")}).exit_status, 0);
    struct stat status;
    ASSERT_EQ(::stat(path("vendor.key").c_str(), &status), 0);
    // The mask covers the permission bits, so the secret key has to be readable and writable by
    // its owner and closed to everybody else.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The first 64 characters are the key as verify and list print it, and one more byte follows
    // them; the signature test cuts the key out with substr(0, 64).
    EXPECT_EQ(read_file(path("vendor.pub")).size(), 65u);
    std::string secret = read_file(path("vendor.key"));
    // The second run has to fail and also leave the secret key untouched, which is why its content
    // was read before.
    EXPECT_EQ(run_kvpack({"keygen", path("vendor")}).exit_status, 1);
    EXPECT_EQ(read_file(path("vendor.key")), secret);
}

TEST_F(Inspect, SignRefusesADamagedPackageAndLeavesItAsItWas) {
    ASSERT_EQ(run_kvpack({"keygen", path("vendor")}).exit_status, 0);
    std::string pkg = good_package();
    // The CRC is not made right here, so the package is damaged at the moment of signing. A
    // signature over it would vouch for broken content.
    flip(pkg, middle_of(pkg, 2));
    const std::string before = read_file(pkg);
    RunResult sign = run_kvpack({"sign", "--key", path("vendor.key"), pkg});
    EXPECT_EQ(sign.exit_status, 1) << sign.describe();
    // The whole file is compared, so a signature or header word written before the refusal would
    // be noticed. Comparing with == keeps a failure from printing the package.
    EXPECT_TRUE(read_file(pkg) == before) << "the file is unchanged";
}

TEST_F(Inspect, SignedPackagesVerifyWithTheirKeyOnlyAndStillInstall) {
    ASSERT_EQ(run_kvpack({"keygen", path("vendor")}).exit_status, 0);
    ASSERT_EQ(run_kvpack({"keygen", path("other")}).exit_status, 0);
    std::string pkg = good_package();
    // Copied before the signing below, which changes the package in place; the copy is needed
    // later as the one without a signature.
    std::string unsigned_copy = path("unsigned.run");
    fs::copy_file(pkg, unsigned_copy);

    RunResult sign = run_kvpack({"sign", "--key", path("vendor.key"), pkg});
    ASSERT_EQ(sign.exit_status, 0) << sign.describe();
    RunResult valid = run_kvpack({"verify", "--key", path("vendor.pub"), pkg});
    EXPECT_EQ(valid.exit_status, 0) << valid.describe();
    EXPECT_TRUE(contains(valid.out, "signature: valid"));
    std::string key = read_file(path("vendor.pub")).substr(0, 64);
    // Without --key, verify names the signer but has no key to hold it against. The "valid" above
    // comes from the run that was given one.
    EXPECT_TRUE(contains(run_kvpack({"verify", pkg}).out, "signed by " + key));
    EXPECT_TRUE(contains(run_kvpack({"list", pkg}).out, "signed by " + key));

    EXPECT_EQ(last_line(valid.out), pkg + ": intact");
    // A failed signature check is the verdict, never "intact".
    RunResult wrong_key = run_kvpack({"verify", "--key", path("other.pub"), pkg});
    // Status 3 is kept apart from the 1 for a damaged package, so a script can tell a failed
    // signature check from a damaged file.
    EXPECT_EQ(wrong_key.exit_status, 3) << wrong_key.describe();
    EXPECT_EQ(last_line(wrong_key.out), pkg + ": signature check FAILED") << wrong_key.describe();
    // Asking for a key makes a signature compulsory: an unsigned package fails just like one
    // signed by somebody else, although it is intact and passes as unsigned without --key.
    RunResult missing = run_kvpack({"verify", "--key", path("vendor.pub"), unsigned_copy});
    EXPECT_EQ(missing.exit_status, 3) << missing.describe();
    EXPECT_EQ(last_line(missing.out), unsigned_copy + ": signature check FAILED") << missing.describe();
    EXPECT_TRUE(contains(run_kvpack({"verify", unsigned_copy}).out, "signature: unsigned"));

    // One changed byte anywhere fails, even with the CRC made right again.
    PackageLayout layout = read_package_layout(pkg);
    // The offsets are worked out from the layout of the signed package. They take in the installer
    // program before the header, the header, the signature's own data and the records up to the
    // last byte of the file.
    const uint64_t offsets[] = {100,                                   // the installer program
                                layout.header_offset + 33,             // a header word
                                layout.header_offset + 44 + 50,        // the signature itself
                                layout.header_offset + 44 + 10,        // the signer's key
                                middle_of(pkg, 2), layout.file_size - 1};  // records
    for (uint64_t offset : offsets) {
        std::string copy = path("tampered.run");
        fs::copy_file(pkg, copy, fs::copy_options::overwrite_existing);
        flip(copy, offset);
        // With the CRC made right after the flip, a damaged record cannot be caught by the CRC any
        // more, and it is left to the signature to fail.
        update_package_crc(copy);
        RunResult tampered = run_kvpack({"verify", "--key", path("vendor.pub"), copy});
        EXPECT_EQ(tampered.exit_status, 3) << "offset " << offset << "\n" << tampered.describe();
        // The last line is the verdict, so "intact" must not appear there, whatever the lines
        // above it say.
        EXPECT_FALSE(contains(last_line(tampered.out), "intact")) << "offset " << offset << "\n" << tampered.describe();
    }

    // Built signed, it verifies too, and installs like any other package.
    std::string built = path("built.run");
    file("small/etc/app.conf", "x=1\n");
    // Signed in the same step as it is built, without a separate sign command, and then held
    // against the public half of the same key pair.
    build_package(built, {"--sign", path("vendor.key"), "--env", "A=1", "--archive", path("small")});
    EXPECT_EQ(run_kvpack({"verify", "--key", path("vendor.pub"), built}).exit_status, 0);
    fs::create_directories(path("install"));
    RunOptions options;
    // No target is given, so the files are installed below the working directory, where the last
    // check reads one of them back.
    options.cwd = path("install");
    RunResult install = run_program(built, options);
    EXPECT_EQ(install.exit_status, 0) << install.describe();
    EXPECT_TRUE(contains(install.out, "Installation successfully completed.")) << install.describe();
    EXPECT_EQ(read_file(path("install/etc/app.conf")), "x=1\n");
}

}  // namespace

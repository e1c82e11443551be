// End-to-end test harness: builds packages with kvpack, damages them on
// purpose, and runs programs (the built packages) as child processes with
// controlled arguments, environment, working directory, standard input and
// limits, capturing standard output, standard error and the exit status.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace kvtest::e2e {

// The installer's last line, and its exit status after the failed one.
inline const std::string VERDICT_OK = "Installation successfully completed.\n";
inline const std::string VERDICT_FAILED = "ERROR: Installation failed.\n";
constexpr int FAILED_STATUS = 2;

// Deterministic bytes; `spread` picks from that many distinct values, so
// small spreads compress well and 256 hardly at all.
std::string bytes_of(size_t size, unsigned seed, unsigned spread = 256);

// The programs under test, as built.
const std::string &kvinstall_path();
const std::string &kvpack_path();
// The installer program kvpack puts in front of packages without --stub.
const std::string &default_stub_path();
// A program of the system found along PATH, or "" when it is not installed
// (for tests that compare with it or drive it, and skip without it).
std::string installed_program(const std::string &name);

// The 14 bytes that begin every package header.
std::string package_marker();

struct RunOptions {
    std::vector<std::string> args;                // argv[1], argv[2], ...
    std::optional<std::string> argv0;             // default: the program path
    std::map<std::string, std::string> set_env;   // added to or replacing the inherited environment
    std::vector<std::string> unset_env;           // removed from the inherited environment
    std::string cwd;                              // empty: the test's working directory
    std::optional<std::string> stdin_text;        // nullopt: standard input at end of input at once
    std::optional<std::string> stdout_path;       // send standard output to this file instead of
    std::optional<std::string> stderr_path;       // capturing it (e.g. "/dev/full" to make writes fail)
    std::optional<uint64_t> file_size_limit;      // RLIMIT_FSIZE in bytes; SIGXFSZ is ignored, so
                                                  // writes past it fail with EFBIG
    int timeout_seconds = 60;                     // then the process group is killed
};

struct RunResult {
    std::string out;
    std::string err;
    int exit_status = -1;  // valid when exited()
    int term_signal = 0;   // the signal that ended the process, or 0
    bool timed_out = false;

    bool exited() const { return term_signal == 0 && !timed_out && exit_status >= 0; }
    // A summary for assertion messages: status, stdout and stderr.
    std::string describe() const;
};

// Runs program (a path, not searched along PATH) in its own process group and
// waits for it, reading both output pipes with poll() so that neither can fill
// up. The test process ignores SIGPIPE from then on (input the child does not
// read is dropped); the child gets the default disposition back. A run ends
// when both output pipes are closed, so a background grandchild that keeps
// them open makes the run last until the time limit.
RunResult run_program(const std::string &program, const RunOptions &options = {});

// Runs command[0] with the rest of `command` as its arguments in a private
// mount namespace where each of `noexec_dirs` (the first one must be
// writable) is bound onto itself without execution, so that what the run
// writes there stays for the test to look at; options.cwd is the working
// directory, options.args is ignored. nullopt when this host does not let us
// make such mounts, or they do not stop a program from running.
std::optional<RunResult> run_with_noexec_dirs(const std::vector<std::string> &noexec_dirs,
                                              const std::vector<std::string> &command, RunOptions options);

// For a child the test started itself (in a process group of its own): waits,
// polling for at most a minute, until `ready` holds, sends it the signal and
// waits for its end. The wait status, or -1 when it ended before it was ready
// (then it is reaped) or never became ready (then its group is killed).
int signal_when_ready(pid_t child, int signal_number, const std::function<bool()> &ready);

// Every name below root, relative to it (empty when root is missing).
std::set<std::string> names_below(const std::string &root);

// Whether a temporary file of the installer's writer (".kvinstall-*") is
// anywhere below root.
bool any_temporary_below(const std::string &root);

// Runs kvpack with the given arguments ("build", "-o", ...).
RunResult run_kvpack(const std::vector<std::string> &args);

// Builds OUTPUT from record options, e.g. {"--env", "A=1", "--archive", dir},
// with the default installer program (or extra arguments such as --stub placed
// in records). Adds a test failure and returns false when kvpack fails.
bool build_package(const std::string &output, const std::vector<std::string> &record_args);

// A package of no records at all, which kvpack refuses to build: a package
// of one record, cut back to its header with length and CRC updated.
bool build_package_without_records(const std::string &output);

// Big-endian 32-bit number as 4 bytes, for patches and raw record bodies.
std::string be32(uint32_t value);

// Overwrites bytes of a file at offset (the file may grow).
void patch_file(const std::string &path, uint64_t offset, const std::string &bytes);
// Cuts a file to size bytes, or extends it with zero bytes.
void resize_file(const std::string &path, uint64_t size);

// Where things are in a package file.
struct PackageRecord {
    uint64_t head_offset;
    uint32_t length;
    uint8_t type;
    uint64_t body_offset() const { return head_offset + 5; }
};
struct PackageLayout {
    uint64_t header_offset = 0;  // offset of the marker; 0 when there is none
    uint64_t file_size = 0;
    uint32_t payload_length = 0;
    uint32_t stored_crc = 0;
    // Records as the walk would meet them, up to the first head that does not
    // fit in the file.
    std::vector<PackageRecord> records;
};
PackageLayout read_package_layout(const std::string &path);

// CRC-32/BZIP2 of the whole file with header bytes 28-31 taken as zero: the
// value the installer expects in the header.
uint32_t compute_package_crc(const std::string &path);
// Stores compute_package_crc in the header, so that a deliberately damaged
// record does not trip the CRC check.
void update_package_crc(const std::string &path);
// Sets the header's payload length to the file's size minus the header offset
// and then updates the CRC: a package that was cut or extended on purpose
// passes both checks.
void update_package_length_and_crc(const std::string &path);

// Decompresses one bzip2 stream with the system's bzip2 program; adds a test
// failure when it cannot.
std::string bunzip2(const std::string &compressed);
// The same for Zstandard frames, with the system's zstd program.
std::string unzstd(const std::string &compressed);
// The body of a compressed record decompressed by the system's program of its
// codec: record types 20 and 21 are Zstandard, the others bzip2.
std::string decompress_record_body(const std::string &body, int type);

// A codec the end-to-end tests run archive records with: the kvpack options
// that choose it and the types of the records it writes.
struct CodecCase {
    const char *name;
    std::vector<std::string> options;  // for kvpack build
    int archive_type;
    int script_type;
};
// bzip2 (no option: the default) and zstd.
const std::vector<CodecCase> &codec_cases();
inline void PrintTo(const CodecCase &codec, std::ostream *out) { *out << codec.name; }

// One entry of a tar stream, as far as the tests care.
struct TarEntry {
    std::string name;    // the 100-byte name field, up to its first zero byte
    std::string prefix;  // the ustar prefix field (155 bytes), up to its first zero byte
    // The member's whole name: prefix, a slash and name when there is a prefix.
    std::string path() const { return prefix.empty() ? name : prefix + "/" + name; }
    uint32_t mode = 0;
    uint64_t size = 0;
    char type = 0;  // type flag: '0' file, '5' directory, ...
    uint64_t uid = 0, gid = 0, mtime = 0;
    std::string uname, gname;
    std::string data;
};
// The entries of a tar stream up to its end-of-archive block.
std::vector<TarEntry> parse_tar(const std::string &stream);

}  // namespace kvtest::e2e

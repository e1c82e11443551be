#include "e2e/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include "format/reader.hpp"
#include "support/tempdir.hpp"

extern char **environ;

namespace kvtest::e2e {

namespace {

constexpr size_t HEADER_SIZE = 172;
// Both field offsets count from the start of the marker, not from the start of the file.
constexpr uint64_t PAYLOAD_LENGTH_OFFSET = 24;
constexpr uint64_t CRC_OFFSET = 28;

// Closes a descriptor when it goes out of scope.
struct fd_guard {
    // -1 means that nothing is held. A guard must not be copied, since both copies would close the
    // same number; run_program hands out pointers to its guards instead.
    int fd = -1;
    ~fd_guard() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Inherited entries that set_env replaces are left out first, so the child does not see two values
// for one name. A name in both set_env and unset_env ends up unset, because the second loop checks
// the removals again.
std::vector<std::string> child_environment(const RunOptions &options) {
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        std::string text(*entry);
        // For an entry without '=', find gives npos and the whole text counts as the name.
        std::string name = text.substr(0, text.find('='));
        bool drop = options.set_env.count(name) > 0;
        for (const std::string &unset : options.unset_env) drop = drop || unset == name;
        if (!drop) env.push_back(text);
    }
    for (const auto &[name, value] : options.set_env) {
        bool unset = false;
        for (const std::string &u : options.unset_env) unset = unset || u == name;
        if (!unset) env.push_back(name + "=" + value);
    }
    return env;
}

// The result points into the given strings, so the vector must outlive it and stay unchanged until
// exec. The closing null pointer is how execve finds the end of the array.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> result;
    for (std::string &s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::string &program, char **argv, char **envp, int stdin_fd,
                             int out_fd, int err_fd, const RunOptions &options) {
    ::setpgid(0, 0);  // own process group, so a timeout kills grandchildren too
    ::dup2(stdin_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::signal(SIGPIPE, SIG_DFL);
    if (options.file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);  // ignored dispositions survive exec
        // The hard limit is lowered with the soft one, so an unprivileged child cannot raise it
        // again. It is inherited by the programs the child starts.
        struct rlimit limit = {static_cast<rlim_t>(*options.file_size_limit),
                               static_cast<rlim_t>(*options.file_size_limit)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The directory changes before execve, so a relative program path is looked up from the new
    // directory. The paths for redirected output were opened by the parent and are relative to the
    // test's own directory.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
        const char message[] = "harness: cannot enter the working directory\n";
        (void)!::write(2, message, sizeof message - 1);
        ::_exit(126);
    }
    ::execve(program.c_str(), argv, envp);
    // A failed start looks to the test like an ordinary exit with status 127 (126 for the
    // directory) and this text on standard error. _exit skips the exit handlers and the stdio
    // buffers that fork copied from the test process.
    const char message[] = "harness: cannot execute the program\n";
    (void)!::write(2, message, sizeof message - 1);
    ::_exit(127);
}

std::string read_all(const std::string &path) { return kvtest::read_file(path); }

uint32_t crc32_bzip2_update(uint32_t crc, const unsigned char *bytes, size_t count) {
    // Bitwise on purpose: an implementation independent of the library's.
    for (size_t i = 0; i < count; ++i) {
        // The highest bit goes first: each byte enters at the top of the register and bits leave
        // to the left. The caller supplies the starting value and does the final inversion.
        crc ^= static_cast<uint32_t>(bytes[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

uint32_t get_be32(const std::string &bytes, uint64_t offset) {
    uint32_t value = 0;
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the bits
    // already gathered. The caller makes sure that four bytes exist at offset.
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

}  // namespace

// The generator advances once per byte whatever the size, so a shorter result is a prefix of a
// longer one with the same seed and spread. The top byte of the state is used because the low bits
// of such a generator repeat quickly. Spreads below 64 start at 'a': a spread of 4 gives the
// letters a to d. The spread must not be 0, as it is a divisor.
std::string bytes_of(size_t size, unsigned seed, unsigned spread) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>((state >> 24) % spread + (spread < 64 ? 'a' : 0));
    }
    return bytes;
}

const std::string &kvinstall_path() {
    static const std::string path = KVINSTALL_PATH;
    return path;
}

const std::string &kvpack_path() {
    static const std::string path = KVPACK_PATH;
    return path;
}

const std::string &default_stub_path() {
    static const std::string path = KV_DEFAULT_STUB_PATH;
    return path;
}

std::string installed_program(const std::string &name) {
    const char *search = std::getenv("PATH");
    std::string rest = search ? search : "/usr/bin:/bin";
    size_t start = 0;
    // With "/usr/bin:/bin" the first colon is at 8, so the next search starts at 9; no further
    // colon is found, the end 13 stands in for it, and start becomes 14, which ends the loop.
    // Empty entries are skipped rather than taken as the current directory.
    while (start <= rest.size()) {
        size_t colon = rest.find(':', start);
        if (colon == std::string::npos) colon = rest.size();
        std::string candidate = rest.substr(start, colon - start) + "/" + name;
        if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return "";
}

std::string package_marker() {
    unsigned char marker[kv::format::PACKAGE_MARKER_BUFFER_SIZE];
    kv::format::assemble_marker(marker);
    // The length is passed explicitly, so the result does not depend on a terminating zero byte.
    return std::string(reinterpret_cast<const char *>(marker), kv::format::PACKAGE_MARKER_SIZE);
}

std::string RunResult::describe() const {
    std::ostringstream text;
    // The time limit is tested first because run_program leaves term_signal at 0 for a child it
    // killed itself.
    if (timed_out) text << "timed out";
    else if (term_signal) text << "killed by signal " << term_signal;
    else text << "exit status " << exit_status;
    text << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err << "\n---";
    return text.str();
}

RunResult run_program(const std::string &program, const RunOptions &options) {
    RunResult result;
    // Writing to a child that has stopped reading must fail, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> arg_strings;
    arg_strings.push_back(options.argv0 ? *options.argv0 : program);
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    // Everything that allocates memory happens before the fork, since the child may not allocate
    // between fork and exec. The string vectors must stay untouched after their pointers are
    // taken.
    std::vector<std::string> env_strings = child_environment(options);
    std::vector<char *> argv = pointers(arg_strings);
    std::vector<char *> envp = pointers(env_strings);

    int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
    fd_guard child_in, parent_in, out_read, out_write, err_read, err_write;
    // All descriptors are close-on-exec, and only the copies dup2 makes on 0, 1 and 2 reach the
    // program. A stray write end in the child would keep a pipe from ever reporting its end.
    if (options.stdin_text) {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
        child_in.fd = in_pipe[0];
        parent_in.fd = in_pipe[1];
    } else {
        child_in.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    out_read.fd = out_pipe[0];
    out_write.fd = out_pipe[1];
    err_read.fd = err_pipe[0];
    err_write.fd = err_pipe[1];
    // A stream sent to a file: the child writes there, and the pipe is not read.
    for (auto [file, read_end, write_end] : {std::tuple{&options.stdout_path, &out_read, &out_write},
                                             std::tuple{&options.stderr_path, &err_read, &err_write}}) {
        if (!*file) continue;
        int fd = ::open((*file)->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            ADD_FAILURE() << "cannot open " << **file << ": " << std::strerror(errno);
            return result;
        }
        // With the read end closed, the poll loop passes over this stream and its text in the
        // result stays empty.
        read_end->reset();
        write_end->reset();
        write_end->fd = fd;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (pid == 0)
        exec_child(program, argv.data(), envp.data(), child_in.fd, out_write.fd, err_write.fd, options);

    // The parent must drop its copies of the child's ends. While it held a write end itself,
    // reading that pipe would never reach end of file.
    child_in.reset();
    out_write.reset();
    err_write.reset();
    // A blocking write of a large input could stall while the child is itself stuck on a full
    // output pipe, and neither would move on.
    if (parent_in.fd >= 0) ::fcntl(parent_in.fd, F_SETFL, O_NONBLOCK);

    const std::string input = options.stdin_text.value_or("");
    size_t input_sent = 0;
    if (parent_in.fd >= 0 && input.empty()) parent_in.reset();
    // One deadline covers the whole run, however often poll wakes up, and the steady clock is not
    // disturbed by changes of the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);

    while (out_read.fd >= 0 || err_read.fd >= 0) {
        pollfd fds[3];
        int count = 0;
        if (out_read.fd >= 0) fds[count++] = {out_read.fd, POLLIN, 0};
        if (err_read.fd >= 0) fds[count++] = {err_read.fd, POLLIN, 0};
        if (parent_in.fd >= 0) fds[count++] = {parent_in.fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // This also keeps a negative number away from poll, which would take it as no time limit.
        // When poll times out, all revents are zero and the next pass ends here.
        if (left.count() <= 0) {
            // Both the group and the child are signalled, because the group does not exist until
            // the child has reached its setpgid call.
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            break;
        }
        for (int i = 0; i < count; ++i) {
            // Any event counts, not just POLLIN or POLLOUT: a hang-up or an error may arrive
            // alone, and the read or write below turns it into end of file or an errno.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == parent_in.fd) {
                ssize_t sent = ::write(parent_in.fd, input.data() + input_sent, input.size() - input_sent);
                // A pipe may take only part of the input. If 65536 of 100000 bytes went through,
                // the next write starts at 65536 and offers the other 34464.
                if (sent > 0) input_sent += static_cast<size_t>(sent);
                // Done, or the child closed its end: either way no more input.
                if (input_sent == input.size() || (sent < 0 && errno != EAGAIN)) parent_in.reset();
                continue;
            }
            char buffer[65536];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A read of 0 bytes means that every write end is closed. That, or a lasting error,
            // closes the read end, and the loop ends once both are gone.
            std::string &sink = fds[i].fd == out_read.fd ? result.out : result.err;
            if (got > 0) {
                sink.append(buffer, static_cast<size_t>(got));
            } else if (fds[i].fd == out_read.fd) {
                out_read.reset();
            } else {
                err_read.reset();
            }
        }
    }
    // The pipes are closed before waiting, so a child still reading gets end of input and one
    // still writing gets an error or SIGPIPE instead of blocking for good.
    parent_in.reset();
    out_read.reset();
    err_read.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    // exit_status stays -1 for a child that a signal ended. A kill after the time limit shows up
    // only as timed_out.
    if (WIFSIGNALED(status) && !result.timed_out) result.term_signal = WTERMSIG(status);
    return result;
}

std::optional<RunResult> run_with_noexec_dirs(const std::vector<std::string> &noexec_dirs,
                                              const std::vector<std::string> &command, RunOptions options) {
    const std::string unshare = "/usr/bin/unshare";
    if (access(unshare.c_str(), X_OK) != 0) return std::nullopt;
    // sh -c SCRIPT sh N DIR... CWD COMMAND...
    const std::string script = "n=$1; shift; while [ \"$n\" -gt 0 ]; do "
                               "mount --bind \"$1\" \"$1\" && mount -o remount,bind,noexec \"$1\" || exit 99; "
                               "shift; n=$((n - 1)); done; cd \"$1\" && shift && exec \"$@\"";
    auto arguments = [&](const std::vector<std::string> &run) {
        std::vector<std::string> args = {"-m", "sh", "-c", script, "sh", std::to_string(noexec_dirs.size())};
        args.insert(args.end(), noexec_dirs.begin(), noexec_dirs.end());
        args.push_back(options.cwd);
        args.insert(args.end(), run.begin(), run.end());
        return args;
    };
    const std::string probe = noexec_dirs.at(0) + "/noexec-probe";
    write_file(probe, "#!/bin/sh\n");
    ::chmod(probe.c_str(), 0755);
    RunOptions probing;
    probing.args = arguments({probe});
    RunResult probed = run_program(unshare, probing);
    ::unlink(probe.c_str());
    if (!probed.exited() || probed.exit_status != 126) return std::nullopt;

    options.args = arguments(command);
    return run_program(unshare, options);
}

std::set<std::string> names_below(const std::string &root) {
    std::set<std::string> names;
    if (!std::filesystem::exists(root)) return names;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        names.insert(std::filesystem::relative(entry.path(), root).string());
    return names;
}

bool any_temporary_below(const std::string &root) {
    std::error_code error;
    for (auto at = std::filesystem::recursive_directory_iterator(root, error);
         at != std::filesystem::recursive_directory_iterator(); at.increment(error))
        if (at->path().filename().string().rfind(".kvinstall-", 0) == 0) return true;
    return false;
}

int signal_when_ready(pid_t child, int signal_number, const std::function<bool()> &ready) {
    bool signalled = false;
    for (int round = 0; round < 6000 && !signalled; ++round) {
        if (::waitpid(child, nullptr, WNOHANG) != 0) break;  // (reaped below otherwise)
        if (ready()) {
            ::kill(child, signal_number);
            signalled = true;
        } else {
            ::usleep(10000);
        }
    }
    if (!signalled) ::kill(-child, SIGKILL);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return signalled ? status : -1;
}

RunResult run_kvpack(const std::vector<std::string> &args) {
    RunOptions options;
    options.args = args;
    return run_program(kvpack_path(), options);
}

bool build_package(const std::string &output, const std::vector<std::string> &record_args) {
    std::vector<std::string> args = {"build", "-o", output};
    args.insert(args.end(), record_args.begin(), record_args.end());
    RunResult result = run_kvpack(args);
    if (result.exited() && result.exit_status == 0) return true;
    ADD_FAILURE() << "kvpack failed to build " << output << ": " << result.describe();
    return false;
}

bool build_package_without_records(const std::string &output) {
    if (!build_package(output, {"--env", "A=1"})) return false;
    // The order matters: the cut comes first, since the update takes the length from the new file
    // size. What remains from the marker on is the header alone, so the stored length becomes 172.
    resize_file(output, read_package_layout(output).header_offset + HEADER_SIZE);
    update_package_length_and_crc(output);
    return true;
}

std::string be32(uint32_t value) {
    std::string bytes(4, '\0');
    // The shifts are 24, 16, 8 and 0, so 172 becomes the bytes 0, 0, 0, 172.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (24 - 8 * i));
    return bytes;
}

void patch_file(const std::string &path, uint64_t offset, const std::string &bytes) {
    fd_guard file;
    // Without O_CREAT a missing file is a failure, and without O_TRUNC the other bytes stay. The
    // guard closes the file on return, which a package needs before it can be run: Linux refuses
    // to execute a file that is open for writing.
    file.fd = ::open(path.c_str(), O_WRONLY);
    if (file.fd < 0 ||
        ::pwrite(file.fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
        ADD_FAILURE() << "cannot patch " << path << ": " << std::strerror(errno);
}

void resize_file(const std::string &path, uint64_t size) {
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0)
        ADD_FAILURE() << "cannot resize " << path << ": " << std::strerror(errno);
}

PackageLayout read_package_layout(const std::string &path) {
    PackageLayout layout;
    std::string bytes = read_all(path);
    layout.file_size = bytes.size();
    // The first occurrence counts, so nothing earlier in the file may contain the same bytes. A
    // marker at offset 0 is treated as no header, which leaves 0 free to mean "none" for the
    // callers.
    size_t marker = bytes.find(package_marker());
    if (marker == std::string::npos || marker == 0 || marker + HEADER_SIZE > bytes.size()) return layout;
    layout.header_offset = marker;
    layout.payload_length = get_be32(bytes, marker + PAYLOAD_LENGTH_OFFSET);
    layout.stored_crc = get_be32(bytes, marker + CRC_OFFSET);
    // A record is a 4-byte length, a type byte and the body; the length covers the body only. A
    // head at 1172 with length 10 has its body at 1177 and the next head at 1187. A last record
    // may claim more than the file holds: it is still listed, and the 64-bit offset then lies past
    // the end and stops the walk.
    for (uint64_t offset = marker + HEADER_SIZE; offset + 5 <= bytes.size();) {
        PackageRecord record{offset, get_be32(bytes, offset), static_cast<uint8_t>(bytes[offset + 4])};
        layout.records.push_back(record);
        offset += 5 + static_cast<uint64_t>(record.length);
    }
    return layout;
}

uint32_t compute_package_crc(const std::string &path) {
    std::string bytes = read_all(path);
    PackageLayout layout = read_package_layout(path);
    if (layout.header_offset == 0) {
        ADD_FAILURE() << path << " holds no package header";
        return 0;
    }
    // The field is cleared in memory only, so the result does not depend on the CRC stored now.
    // The sum covers the whole file, including what precedes the header.
    for (uint64_t i = 0; i < 4; ++i) bytes[layout.header_offset + CRC_OFFSET + i] = 0;
    uint32_t crc = crc32_bzip2_update(0xFFFFFFFFu, reinterpret_cast<const unsigned char *>(bytes.data()),
                                      bytes.size());
    return ~crc;
}

void update_package_crc(const std::string &path) {
    PackageLayout layout = read_package_layout(path);
    if (layout.header_offset == 0) {
        ADD_FAILURE() << path << " holds no package header";
        return;
    }
    // The CRC is computed before patch_file opens the file. Repeating the call stores the same
    // value, since the field itself counts as zero.
    patch_file(path, layout.header_offset + CRC_OFFSET, be32(compute_package_crc(path)));
}

void update_package_length_and_crc(const std::string &path) {
    PackageLayout layout = read_package_layout(path);
    if (layout.header_offset == 0) {
        ADD_FAILURE() << path << " holds no package header";
        return;
    }
    // The length counts from the marker, header included. It is written before the CRC because the
    // CRC covers this field too.
    patch_file(path, layout.header_offset + PAYLOAD_LENGTH_OFFSET,
               be32(static_cast<uint32_t>(layout.file_size - layout.header_offset)));
    update_package_crc(path);
}

std::string bunzip2(const std::string &compressed) {
    RunOptions options;
    options.args = {"-dc"};
    options.stdin_text = compressed;
    // run_program writes and reads in turn, so streams larger than a pipe pass through without
    // blocking. After a failure the output produced so far is still returned.
    RunResult result = run_program("/bin/bzip2", options);
    if (!result.exited() || result.exit_status != 0) ADD_FAILURE() << "bzip2 -dc: " << result.describe();
    return result.out;
}

std::string unzstd(const std::string &compressed) {
    RunOptions options;
    options.args = {"-dc"};
    options.stdin_text = compressed;
    RunResult result = run_program("/usr/bin/zstd", options);
    if (!result.exited() || result.exit_status != 0) ADD_FAILURE() << "zstd -dc: " << result.describe();
    return result.out;
}

std::string decompress_record_body(const std::string &body, int type) {
    return type == 20 || type == 21 ? unzstd(body) : bunzip2(body);
}

const std::vector<CodecCase> &codec_cases() {
    // Built once and kept for the life of the process, so the returned reference stays valid.
    static const std::vector<CodecCase> cases = {
        {"bzip2", {}, 2, 11},
        {"zstd", {"--codec", "zstd", "--level", "3"}, 20, 21},
    };
    return cases;
}

// Checksums are not verified, so a damaged header is read as it stands.
std::vector<TarEntry> parse_tar(const std::string &stream) {
    // A field that fills its whole width has no zero byte and is kept entire.
    auto field = [&](size_t block, size_t offset, size_t width) {
        std::string text = stream.substr(block + offset, width);
        return text.substr(0, text.find('\0'));
    };
    auto octal = [&](size_t block, size_t offset, size_t width) {
        // Conversion stops at the first character that is not an octal digit, so "0000644" gives
        // 420 (0644) and an empty field gives 0.
        return std::strtoull(field(block, offset, width).c_str(), nullptr, 8);
    };
    std::vector<TarEntry> entries;
    for (size_t block = 0; block + 512 <= stream.size();) {
        // Only the first byte is looked at, so an entry with an empty name ends the list as well.
        if (stream[block] == 0) break;  // end-of-archive block
        TarEntry entry;
        entry.name = field(block, 0, 100);
        entry.mode = static_cast<uint32_t>(octal(block, 100, 8));
        entry.uid = octal(block, 108, 8);
        entry.gid = octal(block, 116, 8);
        entry.size = octal(block, 124, 12);
        entry.mtime = octal(block, 136, 12);
        entry.type = stream[block + 156];
        entry.uname = field(block, 265, 32);
        entry.gname = field(block, 297, 32);
        // Just five characters are compared, which accepts the magic whether a zero byte or a
        // space follows it. Without the magic, prefix stays empty and path() gives the name alone.
        if (stream.compare(block + 257, 5, "ustar") == 0) entry.prefix = field(block, 345, 155);
        entry.data = stream.substr(block + 512, entry.size);
        // Data is padded to whole 512-byte blocks. For a size of 1000, (1000 + 511) / 512 is 2, so
        // the step is 512 + 1024 = 1536; for size 0 it is the header block alone. If the stream
        // ends inside the data, substr above returns what there is and the loop stops.
        block += 512 + (entry.size + 511) / 512 * 512;
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace kvtest::e2e

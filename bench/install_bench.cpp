// Installation speed and memory: packs about 1 GiB of generated files with
// kvpack, installs them with kvinstall, and compares the wall time with that
// of `bzip2 -dc` on the same compressed body (the decompression alone). Also
// reports the installer's peak resident set size.
//
// Usage: install_bench [WORK_PARENT [ROUNDS]]   (default: $TMPDIR or /tmp, 3)
// Everything it writes lives in one directory below WORK_PARENT, removed at
// the end. The two programs run alternately ROUNDS times and the fastest run
// of each counts, so a busy neighbour on a shared machine skews less; the
// CPU time (user + system) is printed beside the wall time for the same reason.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// xorshift64*: fast enough that generating the files costs little.
struct Random {
    uint64_t state;
    uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ull;
    }
    uint64_t below(uint64_t n) { return next() % n; }
};

const char *const WORDS[] = {"install", "package", "record", "archive", "stream", "header", "block",  "file",
                             "directory", "mode",  "size",  "the",     "of",     "and",    "to",     "a",
                             "library", "version", "config", "value",  "name",   "path",   "system", "data"};

// Text-like content (compresses well) interleaved with noise (hardly at all).
void fill(std::string &buffer, size_t size, Random &random) {
    buffer.clear();
    buffer.reserve(size);
    while (buffer.size() < size) {
        if (random.below(4) == 0) {
            size_t run = 512 + random.below(8192);
            for (size_t i = 0; i < run; i += 8) {
                uint64_t word = random.next();
                buffer.append(reinterpret_cast<const char *>(&word), 8);
            }
        } else {
            size_t words = 64 + random.below(2048);
            for (size_t i = 0; i < words; ++i) {
                buffer += WORDS[random.below(sizeof WORDS / sizeof WORDS[0])];
                buffer += random.below(12) == 0 ? '\n' : ' ';
            }
        }
    }
    buffer.resize(size);
}

uint64_t generate_tree(const std::string &root) {
    Random random{0x9e3779b97f4a7c15ull};
    std::string buffer;
    uint64_t total = 0;
    auto write = [&](const std::string &name, size_t size, mode_t mode) {
        fs::path path = fs::path(root) / name;
        fs::create_directories(path.parent_path());
        fill(buffer, size, random);
        std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        chmod(path.c_str(), mode);
        total += size;
    };
    // A few hundred small and middling files in nested directories...
    for (int i = 0; i < 320; ++i) {
        size_t size = random.below(4) == 0 ? random.below(4096) : 4096 + random.below(2 << 20);
        write("lib/part" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3) + "/file" + std::to_string(i),
              size, i % 5 == 0 ? 0755 : 0644);
    }
    // ...and a few large ones making up the rest of about 1 GiB.
    const uint64_t target = uint64_t{1} << 30;
    for (int i = 0; total < target; ++i) {
        size_t size = static_cast<size_t>(std::min<uint64_t>(target - total, 180u << 20));
        write("data/large" + std::to_string(i) + ".bin", size, 0644);
    }
    return total;
}

struct Outcome {
    int status = -1;
    double seconds = 0;
    double cpu_seconds = 0;
    long max_rss_kib = 0;
};

double seconds_of(const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// Keeps the fastest run and the largest memory figure.
void keep_best(Outcome &best, const Outcome &run) {
    if (best.status != 0 || run.seconds < best.seconds) {
        best.status = run.status;
        best.seconds = run.seconds;
    }
    if (best.cpu_seconds == 0 || run.cpu_seconds < best.cpu_seconds) best.cpu_seconds = run.cpu_seconds;
    if (run.max_rss_kib > best.max_rss_kib) best.max_rss_kib = run.max_rss_kib;
    if (run.status != 0) best.status = run.status;
}

Outcome run(const std::vector<std::string> &args, const std::string &cwd, const std::string &stdout_path,
            const std::vector<std::string> &extra_env = {}) {
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out, 1);
        dup2(null, 2);
        for (const std::string &entry : extra_env) putenv(const_cast<char *>(entry.c_str()));
        std::vector<char *> argv;
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Outcome outcome;
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.max_rss_kib = usage.ru_maxrss;
    outcome.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    return outcome;
}

uint32_t be32_at(const std::string &bytes, size_t at) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Copies the body of the package's one archive record: it follows the
// installer program, the 172-byte header and its own 5-byte head.
bool extract_body(const std::string &package, const std::string &body_path) {
    uint64_t marker_offset = fs::file_size(KVINSTALL_PATH);
    std::ifstream in(package, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(marker_offset + 172));
    std::string head(5, '\0');
    if (!in.read(head.data(), 5) || head[4] != 2) return false;
    uint64_t length = be32_at(head, 0);
    std::ofstream out(body_path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
        if (!in.read(chunk.data(), static_cast<std::streamsize>(n))) return false;
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        length -= n;
    }
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
    const char *tmp = std::getenv("TMPDIR");
    std::string parent = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::string work = parent + "/kvinstall-bench-XXXXXX";
    if (!mkdtemp(work.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string tree = work + "/tree", package = work + "/package", body = work + "/body.bz2";
    const std::string install = work + "/install", temp = work + "/temp";
    fs::create_directories(install);
    fs::create_directories(temp);
    int result = 1;

    do {
        std::printf("generating files...\n");
        std::fflush(stdout);
        uint64_t bytes = generate_tree(tree);
        std::printf("packing %.1f MiB with kvpack...\n", static_cast<double>(bytes) / (1 << 20));
        std::fflush(stdout);
        Outcome packed = run({KVPACK_PATH, "build", "-o", package, "--archive", tree}, "", "/dev/null");
        if (packed.status != 0) {
            std::fprintf(stderr, "kvpack failed (status %d)\n", packed.status);
            break;
        }
        fs::remove_all(tree);  // leave the page cache and the disk to the runs below
        if (!extract_body(package, body)) {
            std::fprintf(stderr, "cannot find the archive body in %s\n", package.c_str());
            break;
        }
        std::printf("package %.1f MiB, compressed body %.1f MiB\n",
                    static_cast<double>(fs::file_size(package)) / (1 << 20),
                    static_cast<double>(fs::file_size(body)) / (1 << 20));

        // Warm the page cache for both readers alike.
        run({"cat", package, body}, "", "/dev/null");
        Outcome decompress, installed;
        for (int round = 0; round < rounds && decompress.status <= 0 && installed.status <= 0; ++round) {
            // Start each installation on an empty, written-back disk.
            fs::remove_all(install);
            fs::create_directories(install);
            ::sync();
            keep_best(decompress, run({"bzip2", "-dc", body}, "", "/dev/null"));
            keep_best(installed, run({package}, install, work + "/install.out", {"TEMP=" + temp}));
        }
        if (decompress.status != 0 || installed.status != 0) {
            std::fprintf(stderr, "a run failed: bzip2 %d, kvinstall %d\n", decompress.status, installed.status);
            break;
        }
        std::ifstream report(work + "/install.out");
        std::string line, last;
        while (std::getline(report, line)) last = line;
        if (last != "Installation successfully completed.") {
            std::fprintf(stderr, "the installation did not succeed: %s\n", last.c_str());
            break;
        }
        std::printf("fastest of %d rounds, wall time (CPU time)\n", rounds);
        std::printf("bzip2 -dc body > /dev/null : %8.2f s (%.2f s)\n", decompress.seconds, decompress.cpu_seconds);
        std::printf("kvinstall (install 1 GiB)  : %8.2f s (%.2f s)\n", installed.seconds, installed.cpu_seconds);
        std::printf("ratio                      : %8.3f  (goal <= 1.10; CPU time ratio %.3f)\n",
                    installed.seconds / decompress.seconds, installed.cpu_seconds / decompress.cpu_seconds);
        std::printf("kvinstall peak RSS         : %8.2f MiB (goal < 16 MiB)\n",
                    static_cast<double>(installed.max_rss_kib) / 1024);
        result = 0;
    } while (false);

    std::error_code ignored;
    fs::remove_all(work, ignored);
    return result;
}

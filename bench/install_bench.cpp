// Installation and packing speed and memory, single- and multi-threaded.
//
// Builds a payload of thousands of files of real sizes (by default copies of
// the regular files below /usr/include, /usr/lib/gcc and /usr/share, up to
// --size-mib; or generated files of a realistic size spread with --generated),
// packs it with kvpack and then, over paired rounds in alternating order,
// measures `bzip2 -dc body > /dev/null`, kvinstall with KVINSTALL_THREADS=1
// and kvinstall with its default thread count: wall time, CPU time and peak
// resident set size. Each round's ratios to bzip2 are taken and the median
// over the rounds reported, so that a busy neighbour on a shared machine
// skews less than it would a single best time. Packing is measured the same
// way: kvpack --threads 1, kvpack with its default, and `bzip2 -9` of the same
// tar stream; the two packages must be byte-identical. Last, the package's
// own `--check` (a complete decode, nothing written) with KVINSTALL_THREADS=1
// and =2 over the same paired rounds: wall and CPU time of each.
//
// The same payload is also packed with --codec zstd (default level 19), and
// each install round adds kvinstall with that package and, for comparison,
// `zstd -dc body | tar -x` of its body (skipped with the reason when zstd or
// tar is not installed): their times against `bzip2 -dc`, the zstd
// install's peak RSS, the package sizes side by side, and whether both
// packages install the same tree. --no-zstd leaves these rows out.
//
// With --small-files N it measures instead the writer's worst case, N small
// files (a few hundred bytes each, a body of a few MB): kvinstall with its
// default threads against `bzip2 -dc body | tar -x` of the same body (two
// processes, so decoding and writing overlap), and a Zstandard package with
// KVINSTALL_THREADS=1 and 2 (decoding on a worker while the files are written).
//
// Usage: install_bench [--size-mib N] [--rounds N] [--pack-rounds N]
//                      [--generated] [--no-zstd] [--small-files N] [--work DIR]
// Defaults: 400 MiB, 3 install rounds, 1 pack round, $TMPDIR or /tmp.
// Everything it writes lives in one directory below DIR, removed at the end.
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
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "format/package_format.hpp"
#include "format/reader.hpp"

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

// Files of a realistic spread of sizes: mostly a few KiB, some of hundreds of
// KiB, a few of several MiB, in nested directories.
uint64_t generate_tree(const std::string &root, uint64_t target) {
    Random random{0x9e3779b97f4a7c15ull};
    std::string buffer;
    uint64_t total = 0;
    for (int i = 0; total < target; ++i) {
        const int magnitude = 6 + static_cast<int>(random.below(1000) * random.below(1000) / 60000);  // 2^6..2^22
        size_t size = std::min<uint64_t>(target - total, (uint64_t{1} << magnitude) + random.below(uint64_t{1} << magnitude));
        fs::path path = fs::path(root) / ("lib" + std::to_string(i % 13)) / ("sub" + std::to_string(i % 37)) /
                        ("file" + std::to_string(i));
        fs::create_directories(path.parent_path());
        fill(buffer, size, random);
        std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        chmod(path.c_str(), i % 5 == 0 ? 0755 : 0644);
        total += size;
    }
    return total;
}

// Copies regular files from the sources into root, keeping their relative
// names (those kvpack can store), until `target` bytes.
uint64_t copy_real_files(const std::string &root, const std::vector<std::string> &sources, uint64_t target,
                         size_t *files) {
    uint64_t total = 0;
    *files = 0;
    for (const std::string &source : sources) {
        std::error_code error;
        auto options = fs::directory_options::skip_permission_denied;
        for (auto it = fs::recursive_directory_iterator(source, options, error);
             it != fs::recursive_directory_iterator() && total < target; it.increment(error)) {
            if (error) break;
            if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
            const std::string name = fs::path(source).filename().string() + "/" +
                                     fs::relative(it->path(), source, error).string();
            if (error || name.size() >= 99) continue;
            const fs::path to = fs::path(root) / name;
            fs::create_directories(to.parent_path(), error);
            if (!fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, error)) continue;
            chmod(to.c_str(), 0644);
            total += fs::file_size(to, error);
            ++*files;
        }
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

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The runs of one program over the rounds.
struct Series {
    std::vector<double> wall, cpu, rss_mib;
    bool failed = false;
    void add(const Outcome &o) {
        if (o.status != 0) failed = true;
        wall.push_back(o.seconds);
        cpu.push_back(o.cpu_seconds);
        rss_mib.push_back(static_cast<double>(o.max_rss_kib) / 1024);
    }
    // This series' per-round ratios to another's wall time.
    std::vector<double> ratios_to(const Series &base) const {
        std::vector<double> ratios;
        for (size_t i = 0; i < wall.size() && i < base.wall.size(); ++i) ratios.push_back(wall[i] / base.wall[i]);
        return ratios;
    }
    double ratio_to(const Series &base) const { return median(ratios_to(base)); }
    // The median ratio with the range of the rounds' ratios: a wide range says
    // the machine was busy.
    void print_ratio(const char *label, const Series &base, const char *goal) const {
        const std::vector<double> ratios = ratios_to(base);
        std::printf("%-35s: %6.3f  (rounds %.3f..%.3f; goal %s)\n", label, median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                    goal);
    }
    void print(const char *name) const {
        double spread_min = *std::min_element(wall.begin(), wall.end());
        double spread_max = *std::max_element(wall.begin(), wall.end());
        std::printf("%-34s wall %7.2f s (%.2f..%.2f)  CPU %7.2f s  peak RSS %7.2f MiB\n", name, median(wall),
                    spread_min, spread_max, median(cpu), *std::max_element(rss_mib.begin(), rss_mib.end()));
    }
};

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

// Copies the body of the package's one archive record (of `type`): it
// follows the package header, found where the marker first occurs, and its
// own head.
bool extract_body(const std::string &package, const std::string &body_path,
                  kv::format::record_type type = kv::format::RECORD_ARCHIVE) {
    using namespace kv::format;
    std::ifstream in(package, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int fd = ::open(package.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const uint64_t marker_offset = find_marker(fd, bytes.size());
    ::close(fd);
    if (marker_offset == 0 || marker_offset + PACKAGE_HEADER_SIZE + RECORD_HEAD_SIZE > bytes.size()) return false;
    const size_t head = marker_offset + PACKAGE_HEADER_SIZE;
    if (static_cast<unsigned char>(bytes[head + 4]) != type) return false;
    const uint64_t length = be32_at(bytes, head);
    if (head + RECORD_HEAD_SIZE + length > bytes.size()) return false;
    std::ofstream out(body_path, std::ios::binary);
    out.write(bytes.data() + head + RECORD_HEAD_SIZE, static_cast<std::streamsize>(length));
    return static_cast<bool>(out);
}

bool same_file(const std::string &a, const std::string &b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return true;
        if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
    }
}

// The program's path along PATH, or "" when it is not installed.
std::string program_in_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string directories = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= directories.size();) {
        size_t colon = directories.find(':', at);
        if (colon == std::string::npos) colon = directories.size();
        const std::string candidate = directories.substr(at, colon - at) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = colon + 1;
    }
    return "";
}

// Two trees with the same names, kinds, modes and file contents; else the
// first difference found, for the report.
std::string tree_difference(const std::string &a, const std::string &b) {
    std::error_code error;
    size_t entries_a = 0;
    for (auto it = fs::recursive_directory_iterator(a, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        ++entries_a;
        const fs::path name = fs::relative(it->path(), a);
        const fs::path other = fs::path(b) / name;
        struct stat x {}, y {};
        if (lstat(it->path().c_str(), &x) != 0 || lstat(other.c_str(), &y) != 0) return "missing " + name.string();
        if (x.st_mode != y.st_mode) return "mode of " + name.string();
        if (S_ISREG(x.st_mode) && (x.st_size != y.st_size || !same_file(it->path(), other)))
            return "content of " + name.string();
    }
    size_t entries_b = 0;
    for (auto it = fs::recursive_directory_iterator(b, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        ++entries_b;
    if (error) return error.message();
    return entries_a == entries_b ? "" : "extra entries";
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// N files of 0..511 bytes of text, 100 to a directory.
void generate_small_files(const std::string &root, size_t count) {
    Random random{0x2545f4914f6cdd1dull};
    std::string buffer;
    for (size_t i = 0; i < count; ++i) {
        const fs::path path = fs::path(root) / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i));
        if (i % 100 == 0) fs::create_directories(path.parent_path());
        fill(buffer, random.below(512), random);
        std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    }
}

bool last_line_is_success(const std::string &path) {
    std::ifstream report(path);
    std::string line, last;
    while (std::getline(report, line)) last = line;
    return last == "Installation successfully completed.";
}

// The small-files rows: see the head of this file.
int small_files_bench(const std::string &work, size_t count, int rounds) {
    const std::string tree = work + "/tree", install = work + "/install", temp = work + "/temp";
    const std::string bz_package = work + "/package-bzip2", zst_package = work + "/package-zstd";
    const std::string body = work + "/body.bz2";
    fs::create_directories(install);
    fs::create_directories(temp);
    std::printf("generating %zu small files...\n", count);
    std::fflush(stdout);
    generate_small_files(tree, count);
    if (run({KVPACK_PATH, "build", "-o", bz_package, "--archive", tree}, "", "/dev/null").status != 0 ||
        run({KVPACK_PATH, "build", "-o", zst_package, "--codec", "zstd", "--archive", tree}, "", "/dev/null").status !=
            0 ||
        !extract_body(bz_package, body)) {
        std::fprintf(stderr, "cannot build the packages\n");
        return 1;
    }
    fs::remove_all(tree);
    std::printf("%zu files; bzip2 body %.2f MiB, zstd package %.2f MiB\n", count,
                static_cast<double>(fs::file_size(body)) / (1 << 20),
                static_cast<double>(fs::file_size(zst_package)) / (1 << 20));
    run({"cat", bz_package, zst_package, body}, "", "/dev/null");  // warm the page cache for all alike

    Series ours, pipe, zstd_one, zstd_two;
    bool all_ok = true;
    // Every run starts on an empty, written-back directory.
    auto fresh = [&] {
        fs::remove_all(install);
        fs::create_directories(install);
        ::sync();
    };
    auto inst = [&](Series &series, const std::string &package, const char *threads) {
        fresh();
        std::vector<std::string> env = {"TEMP=" + temp};
        if (threads) env.push_back(std::string("KVINSTALL_THREADS=") + threads);
        series.add(run({package}, install, work + "/install.out", env));
        if (!last_line_is_success(work + "/install.out")) all_ok = false;
    };
    auto tar_pipe = [&] {
        fresh();
        pipe.add(run({"/bin/sh", "-c", "bzip2 -dc \"$0\" | tar -x", body}, install, "/dev/null"));
    };
    for (int round = 0; round < rounds; ++round) {
        // The pair under test in alternating order; the zstd pair likewise.
        if (round % 2) {
            tar_pipe();
            inst(ours, bz_package, nullptr);
            inst(zstd_two, zst_package, "2");
            inst(zstd_one, zst_package, "1");
        } else {
            inst(ours, bz_package, nullptr);
            tar_pipe();
            inst(zstd_one, zst_package, "1");
            inst(zstd_two, zst_package, "2");
        }
    }
    if (ours.failed || pipe.failed || zstd_one.failed || zstd_two.failed || !all_ok) {
        std::fprintf(stderr, "a run failed or the installation did not succeed\n");
        return 1;
    }
    std::printf("\n%zu small files, median of %d paired rounds (wall min..max)\n", count, rounds);
    pipe.print("bzip2 -dc body | tar -x");
    ours.print("kvinstall bzip2, default threads");
    zstd_one.print("kvinstall zstd, THREADS=1");
    zstd_two.print("kvinstall zstd, THREADS=2");
    ours.print_ratio("ratio to bzip2 -dc | tar -x", pipe, "< 1");
    zstd_two.print_ratio("zstd, THREADS=2 to THREADS=1", zstd_one, "< 1");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *tmp = std::getenv("TMPDIR");
    std::string parent = tmp && *tmp ? tmp : "/tmp";
    uint64_t size_mib = 400;
    int rounds = 3, pack_rounds = 1;
    bool generated = false, with_zstd = true;
    size_t small_files = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--generated") generated = true;
        else if (arg == "--no-zstd") with_zstd = false;
        else if (arg == "--size-mib" && value) size_mib = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--rounds" && value) rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--pack-rounds" && value) pack_rounds = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--work" && value) parent = argv[++i];
        else if (arg == "--small-files" && value) small_files = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: install_bench [--size-mib N] [--rounds N] [--pack-rounds N] [--generated] [--no-zstd] [--small-files N] [--work DIR]\n");
            return 2;
        }
    }
    std::string work = parent + "/kvinstall-bench-XXXXXX";
    if (!mkdtemp(work.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string tree = work + "/tree", package = work + "/package", body = work + "/body.bz2";
    const std::string package1 = work + "/package-1", tar = work + "/payload.tar";
    const std::string package_zstd = work + "/package-zstd", body_zstd = work + "/body.zst";
    const std::string zstd_program = program_in_path("zstd"), tar_program = program_in_path("tar");
    const std::string install = work + "/install", temp = work + "/temp";
    fs::create_directories(install);
    fs::create_directories(temp);
    int result = 1;

    if (small_files > 0) {
        result = small_files_bench(work, small_files, rounds);
        std::error_code ignored;
        fs::remove_all(work, ignored);
        return result;
    }
    do {
        uint64_t bytes = 0;
        size_t files = 0;
        if (generated) {
            std::printf("generating %ju MiB of files...\n", static_cast<uintmax_t>(size_mib));
            std::fflush(stdout);
            bytes = generate_tree(tree, size_mib << 20);
        } else {
            std::printf("copying up to %ju MiB of real files...\n", static_cast<uintmax_t>(size_mib));
            std::fflush(stdout);
            bytes = copy_real_files(tree, {"/usr/include", "/usr/lib/gcc", "/usr/share"}, size_mib << 20, &files);
        }
        std::printf("payload: %.1f MiB%s%zu files\n", static_cast<double>(bytes) / (1 << 20),
                    generated ? "" : ", ", generated ? size_t{0} : files);
        std::fflush(stdout);

        // Packing: --threads 1 and the default in alternating order, then bzip2 -9.
        Series pack_one, pack_default, pack_bzip2;
        Outcome first = run({KVPACK_PATH, "build", "-o", package, "--archive", tree}, "", "/dev/null");
        if (first.status != 0) {
            std::fprintf(stderr, "kvpack failed (status %d)\n", first.status);
            break;
        }
        if (!extract_body(package, body)) {
            std::fprintf(stderr, "cannot find the archive body in %s\n", package.c_str());
            break;
        }
        run({"bzip2", "-dc", body}, "", tar);
        for (int round = 0; round < pack_rounds; ++round) {
            auto one = [&] { pack_one.add(run({KVPACK_PATH, "build", "-o", package1, "--threads", "1", "--archive", tree}, "", "/dev/null")); };
            auto def = [&] { pack_default.add(run({KVPACK_PATH, "build", "-o", package, "--archive", tree}, "", "/dev/null")); };
            if (round % 2) { def(); one(); } else { one(); def(); }
            pack_bzip2.add(run({"bzip2", "-9", "-c", tar}, "", work + "/payload.tar.bz2"));
        }
        const bool same_bytes = pack_rounds == 0 || same_file(package, package1);
        const bool same_as_bzip2 = pack_rounds == 0 || same_file(body, work + "/payload.tar.bz2");
        Outcome pack_zstd;
        if (with_zstd) {
            pack_zstd = run({KVPACK_PATH, "build", "-o", package_zstd, "--codec", "zstd", "--archive", tree}, "",
                            "/dev/null");
            if (pack_zstd.status != 0 || !extract_body(package_zstd, body_zstd, kv::format::RECORD_ARCHIVE_ZSTD)) {
                std::fprintf(stderr, "kvpack --codec zstd failed (status %d)\n", pack_zstd.status);
                break;
            }
        }
        fs::remove_all(tree);  // leave the page cache and the disk to the runs below
        fs::remove(tar);
        std::printf("package %.1f MiB, compressed body %.1f MiB\n",
                    static_cast<double>(fs::file_size(package)) / (1 << 20),
                    static_cast<double>(fs::file_size(body)) / (1 << 20));

        // Installing: bzip2 -dc, kvinstall with one thread and with its default,
        // in a different order every round.
        run({"cat", package, body}, "", "/dev/null");  // warm the page cache for all alike
        if (with_zstd) run({"cat", package_zstd, body_zstd}, "", "/dev/null");
        Series decompress, install_one, install_default, install_zstd, zstd_tar;
        bool installed_ok = true;
        const bool with_zstd_tar = with_zstd && !zstd_program.empty() && !tar_program.empty();
        for (int round = 0; round < rounds; ++round) {
            // Every run starts with the disk written back, so that no run pays
            // for the previous installation's dirty pages.
            auto bz = [&] {
                ::sync();
                decompress.add(run({"bzip2", "-dc", body}, "", "/dev/null"));
            };
            auto inst = [&](Series &series, const char *threads, const std::string &which = "") {
                // Start each installation on an empty, written-back disk.
                fs::remove_all(install);
                fs::create_directories(install);
                ::sync();
                std::vector<std::string> env = {"TEMP=" + temp};
                if (threads) env.push_back(std::string("KVINSTALL_THREADS=") + threads);
                series.add(run({which.empty() ? package : which}, install, work + "/install.out", env));
                std::ifstream report(work + "/install.out");
                std::string line, last;
                while (std::getline(report, line)) last = line;
                if (last != "Installation successfully completed.") installed_ok = false;
            };
            // The peer's path: two processes, decoding and writing at once.
            auto peer = [&] {
                fs::remove_all(install);
                fs::create_directories(install);
                ::sync();
                zstd_tar.add(run({"/bin/sh", "-c", "\"$0\" -dc \"$1\" | \"$2\" -xf -", zstd_program, body_zstd,
                                  tar_program},
                                 install, "/dev/null"));
            };
            std::vector<std::function<void()>> runs = {bz, [&] { inst(install_one, "1"); },
                                                       [&] { inst(install_default, nullptr); }};
            if (with_zstd) runs.push_back([&] { inst(install_zstd, nullptr, package_zstd); });
            if (with_zstd_tar) runs.push_back(peer);
            // Each round starts at another run, so no program always goes first.
            for (size_t i = 0; i < runs.size(); ++i) runs[(i + static_cast<size_t>(round)) % runs.size()]();
        }
        if (decompress.failed || install_one.failed || install_default.failed || install_zstd.failed ||
            zstd_tar.failed || !installed_ok) {
            std::fprintf(stderr, "a run failed or the installation did not succeed\n");
            break;
        }
        std::printf("\ninstall, median of %d paired rounds (wall min..max)\n", rounds);
        decompress.print("bzip2 -dc body > /dev/null");
        install_one.print("kvinstall, KVINSTALL_THREADS=1");
        install_default.print("kvinstall, default threads");
        install_one.print_ratio("ratio to bzip2 -dc, THREADS=1", decompress, "<= 1.05");
        install_default.print_ratio("ratio to bzip2 -dc, default", decompress, "<= 0.65");
        std::printf("peak RSS goals                     : <= 8 MiB (one thread), <= 32 MiB (default)\n");
        bool same_trees = true;
        if (with_zstd) {
            std::printf("\nZstandard, same payload, same rounds\n");
            install_zstd.print("kvinstall, zstd package");
            if (with_zstd_tar) zstd_tar.print("zstd -dc body | tar -x");
            else std::printf("%-34s skipped: %s is not installed\n", "zstd -dc body | tar -x",
                             zstd_program.empty() ? "zstd" : "tar");
            install_zstd.print_ratio("zstd install to bzip2 -dc", decompress, "<= 0.10");
            if (with_zstd_tar) install_zstd.print_ratio("zstd install to zstd -dc | tar -x", zstd_tar, "< 1");
            install_zstd.print_ratio("zstd install to bzip2 install", install_default, "none; for scale");
            std::printf("peak RSS, zstd install             : %6.2f MiB  (goal <= 32)\n",
                        *std::max_element(install_zstd.rss_mib.begin(), install_zstd.rss_mib.end()));
            // The packages carry the same installer program; the bodies are
            // what the codecs make of the tar.
            const uint64_t bzip2_size = fs::file_size(package), zstd_size = fs::file_size(package_zstd);
            const uint64_t bzip2_body = fs::file_size(body), zstd_body = fs::file_size(body_zstd);
            std::printf("packages: bzip2 %.1f MiB, zstd %.1f MiB (level 19, packed in %.1f s); ratio %.3f  (goal <= 0.85)\n",
                        mib(bzip2_size), mib(zstd_size), pack_zstd.seconds,
                        static_cast<double>(zstd_size) / static_cast<double>(bzip2_size));
            std::printf("bodies:   bzip2 %.1f MiB, zstd %.1f MiB; ratio %.3f\n", mib(bzip2_body), mib(zstd_body),
                        static_cast<double>(zstd_body) / static_cast<double>(bzip2_body));
            // The two codecs install the same tree (the last round may have
            // left the peer's tree in install, so both are made afresh).
            const std::string other = work + "/install-bzip2";
            fs::create_directories(other);
            run({package}, other, "/dev/null", {"TEMP=" + temp});
            fs::remove_all(install);
            fs::create_directories(install);
            run({package_zstd}, install, "/dev/null", {"TEMP=" + temp});
            const std::string difference = tree_difference(install, other);
            same_trees = difference.empty();
            std::printf("same tree from both packages       : %s%s\n", same_trees ? "yes" : "NO: ",
                        difference.c_str());
        }

        // Checking: the package's --check on one thread and on two, the order
        // swapped every round.
        Series check_one, check_two;
        for (int round = 0; round < rounds; ++round) {
            auto check = [&](Series &series, const char *threads) {
                series.add(run({package, "--check"}, "", "/dev/null", {std::string("KVINSTALL_THREADS=") + threads}));
            };
            if (round % 2 == 0) {
                check(check_one, "1");
                check(check_two, "2");
            } else {
                check(check_two, "2");
                check(check_one, "1");
            }
        }
        if (check_one.failed || check_two.failed) {
            std::fprintf(stderr, "--check did not find the package intact\n");
            break;
        }
        std::printf("\n--check, median of %d paired rounds (wall min..max)\n", rounds);
        check_one.print("--check, KVINSTALL_THREADS=1");
        check_two.print("--check, KVINSTALL_THREADS=2");
        check_two.print_ratio("ratio THREADS=2 to THREADS=1", check_one, "<= 0.65 on 2 idle cores");
        std::printf("CPU ratio THREADS=2 to THREADS=1  : %6.3f\n", median(check_two.cpu) / median(check_one.cpu));
        if (pack_rounds > 0) {
            std::printf("\npack, median of %d rounds\n", pack_rounds);
            pack_bzip2.print("bzip2 -9 of the tar");
            pack_one.print("kvpack --threads 1");
            pack_default.print("kvpack, default threads");
            std::printf("speed-up default over --threads 1  : %6.3f  (goal >= 1.8 on 2 cores)\n",
                        1 / pack_default.ratio_to(pack_one));
            std::printf("packages identical                 : %s\n", same_bytes ? "yes" : "NO");
            std::printf("body identical to bzip2 -9         : %s\n", same_as_bzip2 ? "yes" : "NO");
        }
        result = same_bytes && same_as_bzip2 && same_trees ? 0 : 1;
    } while (false);

    std::error_code ignored;
    fs::remove_all(work, ignored);
    return result;
}

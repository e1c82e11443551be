// Replays inputs through a fuzz target without libFuzzer, so the targets are
// built and their corpora checked by an ordinary test run.
//
// Usage: <target> FILE_OR_DIRECTORY...
// Every regular file named, and every regular file below a named directory
// (in sorted order, so a failure always shows up at the same input), is read
// whole and passed to LLVMFuzzerTestOneInput once. A target reports a broken
// property by aborting, so reaching the end means every input passed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

namespace fs = std::filesystem;

bool collect_inputs(const fs::path &argument, std::vector<fs::path> &inputs) {
    std::error_code error;
    if (fs::is_directory(argument, error)) {
        std::vector<fs::path> found;
        for (const auto &entry : fs::recursive_directory_iterator(argument, error)) {
            if (entry.is_regular_file()) found.push_back(entry.path());
        }
        if (error) return false;
        std::sort(found.begin(), found.end());
        inputs.insert(inputs.end(), found.begin(), found.end());
        return true;
    }
    if (fs::is_regular_file(argument, error)) {
        inputs.push_back(argument);
        return true;
    }
    return false;
}

bool run_one(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) return false;
    // A copy of exactly the input's size, so a read past its end is caught
    // by the address sanitizer as it would be under the fuzzer; never null,
    // also for an empty input.
    const std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), input.get());
    LLVMFuzzerTestOneInput(input.get(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect_inputs(argv[i], inputs)) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    for (const auto &path : inputs) {
        std::fprintf(stderr, "running %s\n", path.c_str());
        if (!run_one(path)) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
            return 2;
        }
    }
    std::fprintf(stderr, "%zu inputs passed\n", inputs.size());
    return 0;
}

// Fuzz target: the package inspection (kvpack list/verify and the package's
// --list/--check) fed arbitrary bytes as an installer file: bzip2 streams,
// Zstandard frames and tar headers from an untrusted package.
//
// Input: the whole file.
//
// Checked: listing (text and JSON) and checking return; all three meet the
// same number of problems; an input whose header cannot be read has exactly
// one problem. Memory errors and leaks are the sanitizers' to report.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "format/reader.hpp"
#include "fuzz/fuzz_check.hpp"
#include "inspect/inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fd = ::memfd_create("package", 0);
    FUZZ_CHECK(fd >= 0);
    for (size_t done = 0; done < size;) {
        ssize_t put = ::write(fd, data + done, size - done);
        FUZZ_CHECK(put > 0);
        done += static_cast<size_t>(put);
    }
    static FILE *sink = std::fopen("/dev/null", "w");
    FUZZ_CHECK(sink != nullptr);

    unsigned checked = kv::inspect::check_package(fd, size, sink, nullptr);
    kv::inspect::list_options options;
    options.script_text = true;
    unsigned listed = kv::inspect::list_package(fd, size, options, sink);
    options.format = kv::inspect::LIST_JSON;
    unsigned listed_json = kv::inspect::list_package(fd, size, options, sink);
    FUZZ_CHECK(checked == listed && listed == listed_json);

    unsigned char chunk[1024];
    kv::format::package_scan scan;
    kv::format::scan_package(fd, size, {chunk, sizeof chunk}, &scan);
    if (scan.header != kv::format::HEADER_OK) FUZZ_CHECK(checked == 1);
    ::close(fd);
    return 0;
}

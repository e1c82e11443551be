// Sink for the "-gz" mode: the decompressed archive, unchanged, on standard output.
#include "extract/extract.hpp"

namespace kv::extract {

int32_t stdout_sink_write(bzunzip_context *, const char *bytes, int32_t count) {
    if (count > 0) std::fwrite(bytes, static_cast<size_t>(count), 1, stdout);
    return 0;
}

}  // namespace kv::extract

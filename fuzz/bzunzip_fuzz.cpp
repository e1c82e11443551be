// Fuzz target: the streaming bzip2 bridge, bzunzip, fed an arbitrary
// compressed stream.
//
// Input: four bytes that give the sizes of the pieces in which the source
// hands out the stream (cycled; 0 means "as much as asked for"), then the
// stream itself.
//
// Checked: the bridge returns (a bridge that stops making progress shows up
// as a fuzzer timeout); the source is never asked again after it has reported
// the end of its input; the sink never gets more than one output window per
// call; the outcome counts the bytes the sink got and has a line exactly
// when the stream did not decode whole; and it agrees with libbzip2 run over the whole input at once:
// when the input starts with a complete stream, the bridge returns 0 and
// delivers exactly its decompressed bytes; when it does not (corrupt or cut
// short), the bridge returns non-zero. An empty stream is an empty record:
// 0, and the sink is never called.
//
// Keep inputs small (-max_len=4096): a few kilobytes of bzip2 can stand for
// tens of megabytes of output, and the bridge cannot be stopped by its sink.
// Output beyond 1 MiB is counted but not compared, which keeps the target
// fast enough to explore.
#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "extract/decoder.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/output_digest.hpp"
#include "fuzz/piecewise_source.hpp"

namespace {

using namespace kv::extract;

constexpr uint64_t kCompareLimit = 1u << 20;
constexpr int32_t kOutputWindow = 4096;

using Digest = OutputDigest<kCompareLimit>;

struct Run {
    PiecewiseSource input;  // the compressed stream
    bool window_exceeded = false;
    Digest delivered;  // every byte the sink was given
};

int32_t source(bzunzip_context *context, char *buffer, int32_t capacity) {
    return static_cast<Run *>(context->user_data)->input.read(buffer, capacity);
}

int32_t sink(bzunzip_context *context, const char *bytes, int32_t count) {
    auto *run = static_cast<Run *>(context->user_data);
    if (count < 0 || count > kOutputWindow) run->window_exceeded = true;
    if (count > 0) {
        run->delivered.add(bytes, static_cast<size_t>(count));
    }
    return 0;
}

enum class Reference { complete, broken, too_long };

// libbzip2 over the whole stream at once.
Reference decompress_reference(const char *stream, size_t size, Digest &digest) {
    bz_stream strm{};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return Reference::broken;
    strm.next_in = const_cast<char *>(stream);
    strm.avail_in = static_cast<unsigned>(size);
    std::vector<char> window(1 << 16);
    Reference outcome = Reference::broken;
    for (;;) {
        strm.next_out = window.data();
        strm.avail_out = static_cast<unsigned>(window.size());
        const int status = BZ2_bzDecompress(&strm);
        const size_t produced = window.size() - strm.avail_out;
        digest.add(window.data(), produced);
        if (status == BZ_STREAM_END) {
            outcome = Reference::complete;
            break;
        }
        if (status != BZ_OK) break;
        if (digest.total >= kCompareLimit) {
            outcome = Reference::too_long;
            break;
        }
        if (produced == 0 && strm.avail_in == 0) break;  // cut short
    }
    BZ2_bzDecompressEnd(&strm);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    Run run;
    run.input.start(data, size);

    const decode_outcome outcome = bzunzip_outcome(&run, source, sink);
    const int32_t result = outcome.status;
    FUZZ_CHECK(!run.input.asked_after_end);
    FUZZ_CHECK(!run.window_exceeded);
    FUZZ_CHECK(outcome.produced == run.delivered.total);
    // Every way of failing has its line; a whole stream has none.
    FUZZ_CHECK(decode_outcome_text(outcome).empty() == (result == DECODE_WHOLE));

    if (run.input.size == 0) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(run.delivered.total == 0);
        return 0;
    }
    Digest expected;
    switch (decompress_reference(run.input.bytes, run.input.size, expected)) {
        case Reference::complete:
            FUZZ_CHECK(result == 0);
            FUZZ_CHECK(run.delivered.total == expected.total);
            FUZZ_CHECK(run.delivered.hash == expected.hash);
            break;
        case Reference::broken:
            FUZZ_CHECK(result != 0);
            break;
        case Reference::too_long:
            break;
    }
    return 0;
}

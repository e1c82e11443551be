// The streaming decompression bridge: one bzip2 stream from a source callback
// through libbzip2 into a sink callback, in fixed windows on the stack.
#include <bzlib.h>

#include <cstdio>
#include <cstring>

#include "extract/decoder.hpp"
#include "extract/extract.hpp"

namespace kv::extract {

namespace {

constexpr int INPUT_WINDOW = 2048;
constexpr int OUTPUT_WINDOW = 4096;

// The bridge's own report on standard error, or the findings of a caller
// that reports damage itself.
int32_t report_failure(int code, decode_findings *findings) {
    if (findings) {
        findings->bzip2_code = code;
        return code;
    }
    if (code == BZ_UNEXPECTED_EOF)
        decoder_report(BZIP2_CUT_SHORT_REPORT);
    else
        decoder_report("kvinstall: compressed data is corrupt\n");
    return code;
}

// The decoder's loop, one window of input and one of output at a time, on
// the calling thread. With findings, nothing is printed.
int32_t decode_sequentially(bzunzip_context &context, decode_findings *findings) {
    bzunzip_read_fn read_fn = context.read_fn;
    bzunzip_write_fn write_fn = context.write_fn;
    char input[INPUT_WINDOW];
    char output[OUTPUT_WINDOW];
    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);  // null allocator fields: the library's default
    if (findings) {
        findings->bzip2_code = 0;
        findings->stream_bytes = 0;
    }

    int code = BZ2_bzDecompressInit(&stream, 0, 0);
    if (code != BZ_OK) {
        if (findings) {
            findings->bzip2_code = code;
        } else {
            char text[64];
            std::snprintf(text, sizeof text, "bzDecompressInit: failed, ret=%d\n", code);
            decoder_report(text);
        }
        return BZUNZIP_START_FAILED;
    }

    bool input_seen = false;
    bool input_ended = false;
    uint64_t bytes_read = 0;
    int32_t result = 0;
    for (;;) {
        // Ask for input only once the library has taken the whole window.
        if (stream.avail_in == 0 && !input_ended) {
            int32_t got = read_fn(&context, input, INPUT_WINDOW);
            if (got <= 0) {
                input_ended = true;
                if (!input_seen) break;  // an empty record: nothing to decode
            } else {
                input_seen = true;
                bytes_read += static_cast<uint64_t>(got);
                stream.next_in = input;
                stream.avail_in = static_cast<unsigned>(got);
            }
        }
        stream.next_out = output;
        stream.avail_out = OUTPUT_WINDOW;
        code = BZ2_bzDecompress(&stream);
        int32_t produced = OUTPUT_WINDOW - static_cast<int32_t>(stream.avail_out);
        if (code == BZ_STREAM_END) {
            // Input still in the window lies beyond the stream and is dropped.
            if (findings) findings->stream_bytes = bytes_read - stream.avail_in;
            if (write_fn(&context, output, produced) == BZUNZIP_STOP) result = BZUNZIP_STOPPED;
            break;
        }
        if (code != BZ_OK) {
            if (write_fn(&context, output, produced) == BZUNZIP_STOP) result = BZUNZIP_STOPPED;
            else result = report_failure(code, findings);
            break;
        }
        if (input_ended && produced == 0) {
            // The decoder has given out everything it holds and still waits
            // for the rest of the stream, which will never come.
            result = report_failure(BZ_UNEXPECTED_EOF, findings);
            break;
        }
        if (write_fn(&context, output, produced) == BZUNZIP_STOP) {
            result = BZUNZIP_STOPPED;
            break;
        }
    }

    BZ2_bzDecompressEnd(&stream);
    return result;
}

}  // namespace

int32_t bzunzip(void *user_data, bzunzip_read_fn read_fn, bzunzip_write_fn write_fn) {
    bzunzip_context context = {};
    context.user_data = user_data;
    context.read_fn = read_fn;
    context.write_fn = write_fn;
    return decode_sequentially(context, nullptr);
}

int32_t bzunzip_findings(void *user_data, bzunzip_read_fn read_fn, bzunzip_write_fn write_fn,
                         decode_findings *findings) {
    decode_findings ignored;
    bzunzip_context context = {};
    context.user_data = user_data;
    context.read_fn = read_fn;
    context.write_fn = write_fn;
    return decode_sequentially(context, findings ? findings : &ignored);
}

int32_t bzip2_decode_sequential(const decode_request &request) {
    int32_t status = request.findings
                         ? bzunzip_findings(request.user_data, request.read_fn, request.write_fn, request.findings)
                         : bzunzip(request.user_data, request.read_fn, request.write_fn);
    // One stream: its end mark passed the combined CRC of every block.
    if (status == 0 && request.verified) request.verified(request.user_data);
    return status;
}

}  // namespace kv::extract

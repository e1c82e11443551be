// The streaming decompression bridge: one bzip2 stream from a source callback
// through libbzip2 into a sink callback, in fixed windows on the stack; and
// the words for what the bzip2 decoders found.
#include <bzlib.h>

#include <cstring>
#include <string>

#include "extract/decoder.hpp"

namespace kv::extract {

namespace {

constexpr int INPUT_WINDOW = 2048;
constexpr int OUTPUT_WINDOW = 4096;

// bzDecompress gave up: damaged data, or a failure of its own (memory for
// the block that it allocates at the stream's header, misuse).
decode_status status_of_failure(int code) {
    return code == BZ_DATA_ERROR || code == BZ_DATA_ERROR_MAGIC ? DECODE_DAMAGED : DECODE_FAILED;
}

// The decoder's loop, one window of input and one of output at a time, on
// the calling thread.
decode_outcome decode_sequentially(bzunzip_context &context) {
    bzunzip_read_fn read_fn = context.read_fn;
    bzunzip_write_fn write_fn = context.write_fn;
    char input[INPUT_WINDOW];
    char output[OUTPUT_WINDOW];
    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);  // null allocator fields: the library's default
    decode_outcome outcome = decode_outcome_of(DECODE_WHOLE, format::CODEC_BZIP2);

    int code = BZ2_bzDecompressInit(&stream, 0, 0);
    if (code != BZ_OK) {
        outcome.status = DECODE_NO_MEMORY;
        outcome.bzip2.code = code;
        return outcome;
    }

    // The sink's bytes count whatever it answers: they were handed to it.
    auto deliver = [&](int32_t produced) {
        outcome.produced += static_cast<uint64_t>(produced);
        return write_fn(&context, output, produced) != BZUNZIP_STOP;
    };
    bool input_seen = false;
    bool input_ended = false;
    uint64_t bytes_read = 0;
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
            outcome.bzip2.stream_bytes = bytes_read - stream.avail_in;
            if (!deliver(produced)) outcome.status = DECODE_SINK_STOPPED;
            break;
        }
        if (code != BZ_OK) {
            if (!deliver(produced)) {
                outcome.status = DECODE_SINK_STOPPED;
            } else {
                outcome.status = status_of_failure(code);
                outcome.bzip2.code = code;
            }
            break;
        }
        if (input_ended && produced == 0) {
            // The decoder has given out everything it holds and still waits
            // for the rest of the stream, which will never come.
            outcome.status = DECODE_CUT_SHORT;
            break;
        }
        if (!deliver(produced)) {
            outcome.status = DECODE_SINK_STOPPED;
            break;
        }
    }

    BZ2_bzDecompressEnd(&stream);
    return outcome;
}

}  // namespace

decode_outcome bzunzip_outcome(void *user_data, bzunzip_read_fn read_fn, bzunzip_write_fn write_fn) {
    bzunzip_context context = {};
    context.user_data = user_data;
    context.read_fn = read_fn;
    context.write_fn = write_fn;
    return decode_sequentially(context);
}

int32_t bzunzip(void *user_data, bzunzip_read_fn read_fn, bzunzip_write_fn write_fn) {
    return bzunzip_outcome(user_data, read_fn, write_fn).status;
}

decode_outcome bzip2_decode_sequential(const decode_request &request) {
    decode_outcome outcome = bzunzip_outcome(request.user_data, request.read_fn, request.write_fn);
    // One stream: its end mark passed the combined CRC of every block.
    if (outcome.status == DECODE_WHOLE && request.verified) request.verified(request.user_data);
    return outcome;
}

std::string bzip2_outcome_text(const decode_outcome &outcome) {
    switch (outcome.status) {
    case DECODE_WHOLE:
    case DECODE_SINK_STOPPED: return "";
    case DECODE_NO_MEMORY: return "bzDecompressInit: failed, ret=" + std::to_string(outcome.bzip2.code) + "\n";
    case DECODE_CUT_SHORT: return "kvinstall: compressed data ends before the end of its stream\n";
    case DECODE_DAMAGED:
    case DECODE_REFUSED:
    case DECODE_FAILED: break;
    }
    return "kvinstall: compressed data is corrupt\n";
}

std::string bzip2_outcome_finding(const decode_outcome &outcome, uint64_t body_present) {
    const std::string output = std::to_string(outcome.produced);
    switch (outcome.status) {
    case DECODE_WHOLE: {
        const uint64_t stream = outcome.bzip2.stream_bytes;
        if (body_present <= stream) return "";
        return std::to_string(body_present - stream) + " bytes follow the end of the bzip2 stream";
    }
    case DECODE_SINK_STOPPED: return "the output was closed";
    case DECODE_NO_MEMORY: return "the bzip2 decoder cannot start (out of memory)";
    case DECODE_CUT_SHORT: return "the bzip2 stream is cut short after " + output + " bytes of output";
    case DECODE_DAMAGED:
    case DECODE_REFUSED:
    case DECODE_FAILED: break;
    }
    if (outcome.bzip2.code == BZ_DATA_ERROR_MAGIC) return "the body is not a bzip2 stream";
    const char *why = outcome.bzip2.code == BZ_DATA_ERROR ? "a block fails its check" : "decoder error";
    return std::string("the bzip2 stream is damaged (") + why + ") after " + output + " bytes of output";
}

}  // namespace kv::extract

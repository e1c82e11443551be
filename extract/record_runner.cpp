// One compressed record from the package through the bridge into a sink, and
// the one result that says whether it arrived whole.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "extract/decoder.hpp"
#include "extract/record_runner.hpp"

namespace kv::extract {

namespace {

// The bridge hands the state it was given back to these as the context's
// user data, so a run works on that state and on nothing else.
extraction_state &state_of(bzunzip_context *context) { return *static_cast<extraction_state *>(context->user_data); }

int32_t source(bzunzip_context *context, char *buffer, int32_t wanted) {
    return record_source_read(state_of(context), buffer, wanted);
}
int32_t archive_sink(bzunzip_context *context, const char *bytes, int32_t count) {
    return archive_sink_write(*state_of(context).writer, bytes, count);
}
int32_t script_sink(bzunzip_context *context, const char *bytes, int32_t count) {
    return script_sink_write(state_of(context), bytes, count);
}
int32_t stdout_sink(bzunzip_context *context, const char *bytes, int32_t count) {
    return stdout_sink_write(state_of(context), bytes, count);
}

bzunzip_write_fn sink_function(record_sink_kind sink) {
    switch (sink) {
    case ARCHIVE_SINK: return archive_sink;
    case SCRIPT_SINK: return script_sink;
    case STDOUT_SINK: break;
    }
    return stdout_sink;
}

// Every byte delivered so far has passed its checksum (a Zstandard frame's
// end, a bzip2 block's end with another block after it, a bzip2 stream's
// end): the files the archive writer holds back whose last byte came before
// this point take their final names now, so that a damaged later frame or
// block costs only the files it carries.
void archive_bytes_verified(void *user_data) { archive_sink_commit(*static_cast<extraction_state *>(user_data)->writer); }

// Standard output and scripts take bytes as they come; nothing waits for
// the word.
decoded_verified_fn verified_function(record_sink_kind sink) {
    return sink == ARCHIVE_SINK ? archive_bytes_verified : nullptr;
}

}  // namespace

namespace {

// Whether the file holds the first byte of a body that starts at offset.
bool body_begins_in_file(int package_fd, uint64_t offset) {
    char first;
    ssize_t got;
    do got = ::pread(package_fd, &first, 1, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got == 1;
}

// The decoders tell nothing themselves: the record's line goes out here, on
// standard error, after everything the sink printed for the bytes decoded
// before the end (the decoders return only once those are written).
void report_outcome(const decode_outcome &outcome) {
    const std::string line = decode_outcome_text(outcome);
    if (!line.empty()) std::fputs(line.c_str(), stderr);
}

// Archives are decoded on several threads when threads are allowed;
// scripts are small, and their sink reports write failures per call, so
// they keep the calling thread and its exact calls.
int record_threads(const extraction_state &state, record_sink_kind sink) {
    if (sink == SCRIPT_SINK) return 1;
    return state.decoder_threads > 0 ? state.decoder_threads : decoder_threads();
}

record_result result_of(const decode_outcome &outcome, const extraction_state &state) {
    switch (outcome.status) {
    case DECODE_NO_MEMORY: return RECORD_DECODER_UNAVAILABLE;
    case DECODE_SINK_STOPPED: return RECORD_OUTPUT_FAILED;
    // Without its buffers the source delivers nothing, which would otherwise
    // pass for an empty record.
    case DECODE_WHOLE: return state.source_failed ? RECORD_FAILED : RECORD_WHOLE;
    default: return RECORD_FAILED;
    }
}

}  // namespace

record_result run_compressed_record(extraction_state &state, int package_fd, uint32_t length,
                                    record_sink_kind sink, format::body_codec codec) {
    start_compressed_record(state, package_fd, length);
    // A decoder takes a source that delivers nothing for an empty body, which
    // is whole; a body the record head gives bytes that the file does not
    // hold is cut short.
    if (length > 0 && !body_begins_in_file(package_fd, state.read_offset)) {
        report_outcome(decode_outcome_of(DECODE_CUT_SHORT, codec));
        return RECORD_FAILED;
    }
    const int threads = record_threads(state, sink);
    const decode_request request = {
        {package_fd, state.read_offset, length}, threads, &state, source, sink_function(sink),
        verified_function(sink),
    };
    const decode_outcome outcome = choose_decoder(codec, threads, length).decode(request);
    report_outcome(outcome);
    return result_of(outcome, state);
}

record_result unpack_archive_record(extraction_state &state, int package_fd, uint32_t length,
                                    format::body_codec codec) {
    if (!state.writer) return RECORD_DECODER_UNAVAILABLE;
    archive_writer &writer = *state.writer;
    // A record decoded on more than one thread may have the writer use one
    // of its own to rename verified files.
    archive_writer_set_option(writer, ARCHIVE_WRITER_COMMIT_ON_HELPER_THREAD, record_threads(state, ARCHIVE_SINK) > 1);
    archive_sink_begin(writer);
    record_result result = run_compressed_record(state, package_fd, length, ARCHIVE_SINK, codec);
    // Entries are closed (and counted) even when the stream broke off. Files
    // whose bytes a checked unit vouched for are in place already; the ones
    // still waiting take their names only when the whole record passed.
    int unpacked = archive_sink_finish(writer, result == RECORD_WHOLE);
    if (result == RECORD_WHOLE && unpacked != 0) result = RECORD_FAILED;
    return result;
}

record_result copy_archive_record(extraction_state &state, int package_fd, uint32_t length,
                                  format::body_codec codec) {
    record_result result = run_compressed_record(state, package_fd, length, STDOUT_SINK, codec);
    // Bytes still in the stream's buffer count too.
    if (result != RECORD_OUTPUT_FAILED && std::fflush(archive_output(state)) != 0) {
        report_stdout_failure(errno);
        result = RECORD_OUTPUT_FAILED;
    }
    return result;
}

record_result extract_script_record(extraction_state &state, int package_fd, uint32_t length, FILE *script,
                                    format::body_codec codec) {
    state.script_file = script;
    state.script_fill = 0;  // nothing left over from an earlier script
    state.script_failed = 0;
    // The sink's buffer may not exist yet: a decoder that reads the body by
    // position (bzip2 block by block) never calls the record source, which
    // would otherwise have made it.
    script_sink_ready(state);
    record_result result = run_compressed_record(state, package_fd, length, SCRIPT_SINK, codec);
    state.script_file = nullptr;
    if (result == RECORD_WHOLE && state.script_failed) result = RECORD_FAILED;
    return result;
}

}  // namespace kv::extract

// The decoding pipeline: an inner decoder on a worker thread, its output and
// checksum notices reaching the sink on the calling thread in the order the
// decoder gave them, then its outcome; stops and failures of the worker
// ending the run as they would on one thread.
#include "extract/decode_pipeline.hpp"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "extract/parallel_bunzip.hpp"
#include "extract/zstd_decoder.hpp"

namespace {

using namespace kv::extract;

// What reached the calling thread, in order: the bytes, and each notice with
// the number of bytes before it.
struct sink_log {
    std::string bytes;
    std::vector<std::string> events;  // "verified@N"
    int64_t stop_after = -1;          // the sink returns BZUNZIP_STOP once it holds this many bytes
    std::thread::id thread;           // where write_fn ran
};

int32_t log_write(bzunzip_context *context, const char *bytes, int32_t count) {
    auto &log = *static_cast<sink_log *>(context->user_data);
    log.thread = std::this_thread::get_id();
    log.bytes.append(bytes, static_cast<size_t>(count));
    if (log.stop_after >= 0 && log.bytes.size() >= static_cast<size_t>(log.stop_after)) return BZUNZIP_STOP;
    return count;
}
void log_verified(void *user_data) {
    auto &log = *static_cast<sink_log *>(user_data);
    log.events.push_back("verified@" + std::to_string(log.bytes.size()));
}
int32_t no_input(bzunzip_context *, char *, int32_t) { return 0; }

// ---- a fake inner decoder that plays a script -----------------------------

struct step {
    enum kind { write, verified, throw_bad_alloc, throw_error } what;
    size_t size = 0;  // write: bytes
};

struct fake_run {
    std::vector<step> script;
    decode_status result = DECODE_WHOLE;  // the status at the script's end, with frames = bytes written
    std::atomic<size_t> written{0};  // bytes the sink took before STOP
    std::atomic<bool> saw_stop{false};
    std::thread::id thread;
    bool signals_blocked = false;
};
fake_run *fake = nullptr;

// Bytes that differ with their position, so a lost or reordered run shows.
std::string pattern(size_t from, size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((from + i) * 131 % 251);
    return bytes;
}

decode_outcome fake_decoder(const decode_request &request) {
    fake->thread = std::this_thread::get_id();
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    fake->signals_blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
    bzunzip_context context = {request.user_data, request.read_fn, request.write_fn};
    decode_outcome outcome = decode_outcome_of(DECODE_WHOLE, kv::format::CODEC_ZSTD);
    size_t offset = 0;
    for (const step &s : fake->script) {
        switch (s.what) {
        case step::write: {
            const std::string bytes = pattern(offset, s.size);
            if (request.write_fn(&context, bytes.data(), static_cast<int32_t>(bytes.size())) == BZUNZIP_STOP) {
                fake->saw_stop = true;
                outcome.status = DECODE_SINK_STOPPED;
                return outcome;
            }
            offset += s.size;
            fake->written = offset;
            break;
        }
        case step::verified:
            if (request.verified) request.verified(request.user_data);
            break;
        case step::throw_bad_alloc: throw std::bad_alloc();
        case step::throw_error: throw std::runtime_error("the fake broke");
        }
    }
    outcome.status = fake->result;
    outcome.produced = offset;
    outcome.zstd.frames = offset;  // a detail of the decoder's own, to be handed on unchanged
    return outcome;
}

// The same script on the calling thread: what the pipeline must reproduce.
struct run_result {
    decode_outcome outcome;
    sink_log log;
    size_t bytes_at_return;  // what the sink had when the outcome came back
};

run_result run(decoder_fn decoder, bool pipelined, int64_t stop_after = -1, decode_pipeline_options options = {}) {
    run_result out{};
    out.log.stop_after = stop_after;
    const decode_request request = {{-1, 0, 0}, 2, &out.log, no_input, log_write, log_verified};
    out.outcome = pipelined ? decode_pipelined(request, decoder, options) : decoder(request);
    out.bytes_at_return = out.log.bytes.size();
    return out;
}

// Small buffers, so that the worker fills the queue and waits many times.
constexpr decode_pipeline_options SMALL_QUEUE = {1000, 3, nullptr};

TEST(DecodePipeline, DeliversWritesAndNoticesInTheDecodersOrderThenItsOutcome) {
    const struct {
        const char *name;
        std::vector<step> script;
        decode_status result;
    } cases[] = {
        {"nothing at all", {}, DECODE_WHOLE},
        {"one byte", {{step::write, 1}}, DECODE_WHOLE},
        {"many small writes",
         {{step::write, 1}, {step::write, 7}, {step::write, 0}, {step::write, 999}, {step::write, 1}, {step::verified},
          {step::write, 3}, {step::verified}, {step::verified}, {step::write, 1000}},
         DECODE_WHOLE},
        {"writes larger than the queue",
         {{step::write, 3 * 1000 + 5}, {step::verified}, {step::write, 10000}, {step::write, 2000}, {step::verified}},
         DECODE_WHOLE},
        {"damage after some bytes", {{step::write, 2500}, {step::verified}, {step::write, 777}}, DECODE_DAMAGED},
        {"a decoder that cannot start", {}, DECODE_NO_MEMORY},
        {"a frame of nothing", {{step::verified}, {step::write, 1}, {step::verified}, {step::verified}}, DECODE_WHOLE},
    };
    for (const auto &c : cases) {
        fake_run script_run;
        script_run.script = c.script;
        script_run.result = c.result;
        fake = &script_run;
        const run_result alone = run(fake_decoder, false);
        for (const decode_pipeline_options &options : {decode_pipeline_options{}, SMALL_QUEUE}) {
            const run_result piped = run(fake_decoder, true, -1, options);
            EXPECT_EQ(piped.outcome.status, c.result) << c.name;
            EXPECT_EQ(piped.outcome.status, alone.outcome.status) << c.name;
            EXPECT_EQ(piped.outcome.zstd.frames, alone.outcome.zstd.frames) << c.name;
            EXPECT_EQ(decode_outcome_text(piped.outcome), decode_outcome_text(alone.outcome)) << c.name;
            // The caller tells the outcome after the bytes before the damage
            // were written: all of them are, by the time it comes back.
            EXPECT_EQ(piped.bytes_at_return, alone.log.bytes.size()) << c.name;
            EXPECT_TRUE(piped.log.bytes == alone.log.bytes) << c.name;
            EXPECT_EQ(piped.log.events, alone.log.events) << c.name;
            if (!piped.log.bytes.empty()) {
                EXPECT_EQ(piped.log.thread, std::this_thread::get_id()) << c.name;
            }
            EXPECT_NE(script_run.thread, std::this_thread::get_id()) << c.name;
            EXPECT_TRUE(script_run.signals_blocked) << c.name;
        }
        fake = nullptr;
    }
    // The caller's own signals are as they were.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGINT));
}

TEST(DecodePipeline, ASinkThatStopsStopsTheWorkerAndDropsWhatFollows) {
    // A long run of writes: the worker must learn of the stop at its next
    // write, long before the end, and nothing after the stopping write (bytes,
    // notices, the damage found later) reaches the caller.
    fake_run script_run;
    for (int i = 0; i < 2000; ++i) {
        script_run.script.push_back({step::write, 500});
        if (i % 10 == 0) script_run.script.push_back({step::verified});
    }
    script_run.result = DECODE_DAMAGED;
    fake = &script_run;
    const run_result piped = run(fake_decoder, true, 4321, SMALL_QUEUE);
    EXPECT_EQ(piped.outcome.status, DECODE_SINK_STOPPED);
    EXPECT_EQ(decode_outcome_text(piped.outcome), "");
    EXPECT_TRUE(script_run.saw_stop);
    // The queue holds 3000 bytes, the worker fills one more buffer and one write.
    EXPECT_LE(script_run.written.load(), 4321u + 3000 + 1000 + 500);
    // The sink stopped in the write that brought it to 4321 bytes; the bytes
    // it got are the decoder's first ones.
    EXPECT_GE(piped.log.bytes.size(), 4321u);
    EXPECT_LT(piped.log.bytes.size(), 4321u + 1000);
    EXPECT_TRUE(piped.log.bytes == pattern(0, piped.log.bytes.size()));
    EXPECT_EQ(piped.log.events.size(), 1u);  // the notice after the first 500 bytes

    // A decoder that has already finished, with damage, when the sink stops:
    // still stopped, and the damage is not told.
    fake_run short_run;
    short_run.script = {{step::write, 100}, {step::verified}};
    short_run.result = DECODE_DAMAGED;
    fake = &short_run;
    const run_result finished = run(fake_decoder, true, 50);
    EXPECT_EQ(finished.outcome.status, DECODE_SINK_STOPPED);
    EXPECT_EQ(decode_outcome_text(finished.outcome), "");
    EXPECT_TRUE(finished.log.events.empty());
    fake = nullptr;
}

TEST(DecodePipeline, AFailingWorkerEndsTheRunWithItsReasonNeverATermination) {
    const struct {
        const char *name;
        std::vector<step> script;
        decode_status status;
        const char *reason;
        size_t bytes;
    } cases[] = {
        {"out of memory before any output", {{step::throw_bad_alloc}}, DECODE_NO_MEMORY, "out of memory", 0},
        {"out of memory after some", {{step::write, 2500}, {step::throw_bad_alloc}}, DECODE_FAILED, "out of memory",
         2500},
        {"an exception of the decoder", {{step::write, 10}, {step::verified}, {step::throw_error}}, DECODE_FAILED,
         "the fake broke", 10},
    };
    for (const auto &c : cases) {
        fake_run script_run;
        script_run.script = c.script;
        fake = &script_run;
        testing::internal::CaptureStderr();
        const run_result piped = run(fake_decoder, true, -1, SMALL_QUEUE);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(piped.outcome.status, c.status) << c.name;
        EXPECT_EQ(decode_outcome_text(piped.outcome), std::string("kvinstall: decoding failed: ") + c.reason + "\n")
            << c.name;
        EXPECT_EQ(decode_outcome_finding(piped.outcome, 0), std::string("decoding failed: ") + c.reason) << c.name;
        EXPECT_TRUE(piped.log.bytes == pattern(0, c.bytes)) << c.name;
        EXPECT_EQ(piped.bytes_at_return, c.bytes) << c.name;
        fake = nullptr;
    }
}

// One thread means no worker at all; the block-parallel bzip2 decoder keeps
// the bodies it takes.
TEST(DecodePipeline, IsChosenWhenThreadsAreAllowedAndNoOtherDecoderOverlaps) {
    const struct {
        kv::format::body_codec codec;
        int threads;
        uint64_t length;
        const char *decoder;
    } cases[] = {
        {kv::format::CODEC_ZSTD, 1, 100, "zstd"},
        {kv::format::CODEC_ZSTD, 1, uint64_t{1} << 30, "zstd"},
        {kv::format::CODEC_ZSTD, 2, 100, "zstd-pipelined"},
        {kv::format::CODEC_ZSTD, 8, uint64_t{1} << 30, "zstd-pipelined"},
        {kv::format::CODEC_BZIP2, 1, 100, "bzip2"},
        {kv::format::CODEC_BZIP2, 1, PARALLEL_MIN_BODY_LENGTH - 1, "bzip2"},
        {kv::format::CODEC_BZIP2, 1, PARALLEL_MIN_BODY_LENGTH, "bzip2-blocks"},
        {kv::format::CODEC_BZIP2, 1, uint64_t{1} << 30, "bzip2-blocks"},
        {kv::format::CODEC_BZIP2, 2, PARALLEL_MIN_BODY_LENGTH - 1, "bzip2-pipelined"},
        {kv::format::CODEC_BZIP2, 2, PARALLEL_MIN_BODY_LENGTH, "bzip2-parallel"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(choose_decoder(c.codec, c.threads, c.length).name, c.decoder)
            << c.threads << " threads, " << c.length << " bytes";
}

// Every codec of the format's table reaches its own decoders, whatever the
// threads and length.
TEST(DecodePipeline, EveryCodecOfTheFormatHasItsOwnDecoders) {
    for (const kv::format::codec_info &codec : kv::format::CODECS) {
        for (int threads : {1, 2})
            for (uint64_t length : {uint64_t{100}, uint64_t{1} << 30}) {
                const std::string name = choose_decoder(codec.codec, threads, length).name;
                EXPECT_EQ(name.rfind(codec.name, 0), 0u) << codec.name << ": " << name;
            }
    }
}

// ---- the real Zstandard decoder behind the pipeline ------------------------

std::string zstd_frame(const std::string &plain) {
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    std::string out(ZSTD_compressBound(plain.size()), '\0');
    size_t size = ZSTD_compress2(context, out.data(), out.size(), plain.data(), plain.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(ZSTD_isError(size) ? 0 : size);
    return out;
}

struct body_source {
    std::string body;
    size_t at = 0;
};
body_source *source = nullptr;
int32_t read_body(bzunzip_context *, char *buffer, int32_t capacity) {
    const size_t take = std::min(source->body.size() - source->at, static_cast<size_t>(capacity));
    std::memcpy(buffer, source->body.data() + source->at, take);
    source->at += take;
    return static_cast<int32_t>(take);
}

TEST(DecodePipeline, ZstandardFramesGiveTheSameBytesNoticesAndOutcomeAsOnOneThread) {
    std::string first, second;
    for (int i = 0; i < 60000; ++i) first += "line " + std::to_string(i) + "\n";
    second = pattern(0, 700000);
    const std::string sound = zstd_frame(first) + zstd_frame(second) + zstd_frame("");
    const std::string damaged = [&] {
        std::string copy = sound;
        copy[zstd_frame(first).size() + 100] ^= 0x55;  // inside the second frame
        return copy;
    }();
    for (const std::string *body : {&sound, &damaged}) {
        run_result results[2];
        for (int pipelined = 0; pipelined < 2; ++pipelined) {
            body_source input{*body};
            source = &input;
            results[pipelined].log.stop_after = -1;
            const decode_request request = {{-1, 0, 0}, 2, &results[pipelined].log, read_body, log_write, log_verified};
            results[pipelined].outcome =
                pipelined ? decode_pipelined(request, zstd_decode, SMALL_QUEUE) : zstd_decode(request);
            source = nullptr;
        }
        EXPECT_EQ(results[1].outcome.status, results[0].outcome.status);
        EXPECT_EQ(decode_outcome_text(results[1].outcome), decode_outcome_text(results[0].outcome));
        EXPECT_TRUE(results[1].log.bytes == results[0].log.bytes);
        EXPECT_EQ(results[1].log.events, results[0].log.events);
        if (body == &sound) {
            EXPECT_EQ(results[1].outcome.status, DECODE_WHOLE);
            EXPECT_TRUE(results[1].log.bytes == first + second);
            EXPECT_EQ(results[1].log.events.size(), 3u);
        } else {
            EXPECT_EQ(results[1].outcome.status, DECODE_DAMAGED);
            EXPECT_EQ(decode_outcome_text(results[1].outcome).rfind("kvinstall: Zstandard frame 2 ", 0), 0u);
            ASSERT_EQ(results[1].log.events.size(), 1u);
            EXPECT_EQ(results[1].log.events[0], "verified@" + std::to_string(first.size()));
        }
    }
}

}  // namespace

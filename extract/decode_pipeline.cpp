#include "extract/decode_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "lib/signal/quiet_thread.hpp"

namespace kv::extract {

namespace {

// zstd hands out 128 KiB at a time; 24 of them keep the worker a few
// megabytes ahead of the writer, enough to ride out a slow file.
constexpr size_t DEFAULT_BUFFER_BYTES = 128 * 1024;
constexpr size_t DEFAULT_BUFFER_COUNT = 24;

// Messages waiting at most: every buffer, and as many notices.
constexpr size_t MESSAGES_PER_BUFFER = 2;

enum class message_kind { bytes, verified };

struct message {
    message_kind kind;
    char *bytes;  // bytes: a buffer of the pool, handed back once written
    size_t count;
};

// What the worker and the calling thread share for one run.
struct channel {
    channel(const decode_request &request, size_t bytes_per_buffer) : outer(request), buffer_bytes(bytes_per_buffer) {}

    const decode_request &outer;  // the caller's request
    const size_t buffer_bytes;

    std::mutex mutex;
    std::condition_variable space;    // the worker waits: a buffer is free, or stop
    std::condition_variable arrived;  // the caller waits: a message, or the worker is done
    // Guarded by mutex: a ring of messages, the oldest at `first`.
    std::unique_ptr<message[]> ring;
    size_t ring_size = 0;
    size_t first = 0;
    size_t waiting = 0;
    std::vector<char *> free_buffers;
    bool done = false;   // the worker has finished; outcome is final
    decode_outcome outcome{};
    // Set under the mutex, read without it by the worker between waits.
    std::atomic<bool> stop{false};  // the caller takes nothing more

    // The worker's own, read by the caller only after done.
    char *filling = nullptr;  // the buffer being filled, not queued yet
    size_t filled = 0;
    bool queued_any = false;  // some message reached the queue
    bool failed = false;
    char failure[DECODE_FAILURE_TEXT] = "";  // why, for the outcome
};

// A reason cut to fit, always terminated.
void copy_failure(char (&to)[DECODE_FAILURE_TEXT], const char *why) {
    const size_t length = strnlen(why, DECODE_FAILURE_TEXT - 1);
    std::memcpy(to, why, length);
    to[length] = '\0';
}

channel &channel_of(bzunzip_context *context) { return *static_cast<channel *>(context->user_data); }

void fail(channel &ch, const char *why) {
    if (ch.failed) return;
    ch.failed = true;
    copy_failure(ch.failure, *why ? why : "an unknown error");
}

// Hands a message to the caller, waiting while the ring is full; false when
// the caller wants no more.
bool post(channel &ch, message_kind kind, char *bytes, size_t count) {
    std::unique_lock<std::mutex> lock(ch.mutex);
    ch.space.wait(lock, [&] { return ch.stop.load(std::memory_order_relaxed) || ch.waiting < ch.ring_size; });
    if (ch.stop.load(std::memory_order_relaxed)) return false;
    message &m = ch.ring[(ch.first + ch.waiting) % ch.ring_size];
    m.kind = kind;
    m.bytes = bytes;
    m.count = count;
    ++ch.waiting;
    ch.queued_any = true;
    ch.arrived.notify_one();
    return true;
}

// Queues the buffer being filled, when it holds anything; false when the
// caller wants no more.
bool post_filling(channel &ch) {
    if (!ch.filling || ch.filled == 0) return true;
    if (!post(ch, message_kind::bytes, ch.filling, ch.filled)) return false;
    ch.filling = nullptr;
    ch.filled = 0;
    return true;
}

// A free buffer to fill, waiting for one; false when the caller wants no more.
bool take_buffer(channel &ch) {
    std::unique_lock<std::mutex> lock(ch.mutex);
    ch.space.wait(lock, [&] { return ch.stop.load(std::memory_order_relaxed) || !ch.free_buffers.empty(); });
    if (ch.stop.load(std::memory_order_relaxed)) return false;
    ch.filling = ch.free_buffers.back();
    ch.free_buffers.pop_back();
    ch.filled = 0;
    return true;
}

// ---- the inner decoder's callbacks, on the worker --------------------------

int32_t relay_read(bzunzip_context *context, char *buffer, int32_t capacity) {
    channel &ch = channel_of(context);
    bzunzip_context outer = {ch.outer.user_data, ch.outer.read_fn, ch.outer.write_fn};
    return ch.outer.read_fn(&outer, buffer, capacity);
}

int32_t queue_write(bzunzip_context *context, const char *bytes, int32_t count) {
    channel &ch = channel_of(context);
    if (ch.failed || ch.stop.load(std::memory_order_relaxed)) return BZUNZIP_STOP;
    size_t left = count > 0 ? static_cast<size_t>(count) : 0;
    while (left > 0) {
        if (!ch.filling && !take_buffer(ch)) return BZUNZIP_STOP;
        const size_t take = std::min(left, ch.buffer_bytes - ch.filled);
        std::memcpy(ch.filling + ch.filled, bytes, take);
        ch.filled += take;
        bytes += take;
        left -= take;
        if (ch.filled == ch.buffer_bytes && !post_filling(ch)) return BZUNZIP_STOP;
    }
    return count;
}

// The bytes before a checksum go out first, so the writer is told of it after
// exactly those bytes.
void queue_verified(void *user_data) {
    channel &ch = *static_cast<channel *>(user_data);
    // A stopped run drops it; the decoder learns of the stop at its next write.
    if (!ch.failed && post_filling(ch)) post(ch, message_kind::verified, nullptr, 0);
}

// The outcome of a worker that failed: it could not start when nothing of
// its output reached the queue.
decode_outcome failed_worker_outcome(const channel &ch) {
    decode_outcome outcome = decode_outcome_of(ch.queued_any ? DECODE_FAILED : DECODE_NO_MEMORY, format::CODEC_NONE);
    copy_failure(outcome.failure, ch.failure);
    return outcome;
}

void worker_main(channel &ch, decoder_fn inner) {
    decode_request request = ch.outer;
    request.user_data = &ch;
    request.read_fn = relay_read;
    request.write_fn = queue_write;
    request.verified = ch.outer.verified ? queue_verified : nullptr;
    decode_outcome outcome{};
    try {
        outcome = inner(request);
    } catch (const std::bad_alloc &) {
        fail(ch, "out of memory");
    } catch (const std::exception &error) {
        fail(ch, error.what());
    } catch (...) {
        fail(ch, "an unknown error");
    }
    // The end of the output: what the decoder gave reaches the sink, also
    // when it failed afterwards, as it would on one thread.
    post_filling(ch);
    std::lock_guard<std::mutex> lock(ch.mutex);
    ch.outcome = ch.failed ? failed_worker_outcome(ch) : outcome;
    ch.done = true;
    ch.arrived.notify_one();
}

// Starts the worker, which takes no signal. False when no thread can start.
bool start_worker(std::thread &worker, channel &ch, decoder_fn inner) {
    worker = kv::start_quiet_thread([&ch, inner] { worker_main(ch, inner); });
    return worker.joinable();
}

// Whatever way the caller leaves, the worker is told to stop and joined first:
// it works on the caller's state.
struct worker_guard {
    channel &ch;
    std::thread &worker;
    void request_stop() {
        std::lock_guard<std::mutex> lock(ch.mutex);
        ch.stop.store(true, std::memory_order_relaxed);
        ch.space.notify_all();
    }
    ~worker_guard() {
        if (!worker.joinable()) return;
        request_stop();
        worker.join();
    }
};

}  // namespace

decode_outcome decode_pipelined(const decode_request &request, decoder_fn inner) {
    return decode_pipelined(request, inner, decode_pipeline_options{});
}

decode_outcome decode_pipelined(const decode_request &request, decoder_fn inner,
                                const decode_pipeline_options &options) {
    if (options.ran_inline) *options.ran_inline = true;
    const size_t buffer_bytes = options.buffer_bytes > 0 ? options.buffer_bytes : DEFAULT_BUFFER_BYTES;
    const size_t buffer_count = options.buffer_count > 0 ? options.buffer_count : DEFAULT_BUFFER_COUNT;
    // One block for all buffers; without it (or without a thread) the inner
    // decoder does the work on this thread, as with one thread allowed.
    std::unique_ptr<char[]> storage(new (std::nothrow) char[buffer_bytes * buffer_count]);
    if (!storage) return inner(request);
    std::unique_ptr<channel> shared(new (std::nothrow) channel(request, buffer_bytes));
    if (!shared) return inner(request);
    channel &ch = *shared;
    ch.ring_size = buffer_count * MESSAGES_PER_BUFFER;
    ch.ring.reset(new (std::nothrow) message[ch.ring_size]);
    if (!ch.ring) return inner(request);
    try {
        ch.free_buffers.reserve(buffer_count);  // so handing a buffer back never allocates
    } catch (const std::bad_alloc &) {
        return inner(request);
    }
    for (size_t i = 0; i < buffer_count; ++i) ch.free_buffers.push_back(storage.get() + i * buffer_bytes);

    std::thread worker;
    if (!start_worker(worker, ch, inner)) return inner(request);
    if (options.ran_inline) *options.ran_inline = false;
    worker_guard guard{ch, worker};

    bzunzip_context context = {request.user_data, request.read_fn, request.write_fn};
    bool stopped = false;
    for (;;) {
        message *waiting;
        {
            std::unique_lock<std::mutex> lock(ch.mutex);
            ch.arrived.wait(lock, [&] { return ch.waiting > 0 || ch.done; });
            if (ch.waiting == 0) break;  // the worker is done and all it sent is taken
            waiting = &ch.ring[ch.first];
        }
        // The worker does not touch a message until it is taken off below.
        const message &m = *waiting;
        // After the sink stopped, the rest is taken out and dropped: on one
        // thread the decoder would not have produced it.
        switch (m.kind) {
        case message_kind::bytes:
            if (!stopped && request.write_fn(&context, m.bytes, static_cast<int32_t>(m.count)) == BZUNZIP_STOP) {
                stopped = true;
                guard.request_stop();
            }
            break;
        case message_kind::verified:
            if (!stopped && request.verified) request.verified(request.user_data);
            break;
        }
        std::lock_guard<std::mutex> lock(ch.mutex);
        if (m.kind == message_kind::bytes) ch.free_buffers.push_back(m.bytes);
        ch.first = (ch.first + 1) % ch.ring_size;
        --ch.waiting;
        ch.space.notify_one();
    }
    worker.join();
    decode_outcome outcome = ch.outcome;
    // Whatever the worker found after the stop, on one thread it would not
    // have been looked for.
    if (stopped) {
        outcome.status = DECODE_SINK_STOPPED;
        outcome.failure[0] = '\0';
    }
    return outcome;
}

}  // namespace kv::extract

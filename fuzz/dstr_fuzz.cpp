// Fuzz target: kv::dstr driven by a little program of buffer operations.
//
// Input: one byte choosing how the buffer starts (dstr_init, dstr_zinit or
// dstr_setup of a block filled from the input) and its size, then
// operations, each an opcode byte followed by its operands. The low five bits
// of an opcode choose the operation; when the top three are all set, it runs
// with the next allocation refused.
//
// Checked after every operation: 0 <= dl_len <= dl_size and the bytes in use
// equal a std::string model. Appends are modelled byte for byte: plain bytes
// directly, escaped text by its own rendering table, typed values through the
// byte-order encoders. An operation whose allocation was refused either took
// full effect or none at all; dstr_resize zeroes the capacity it adds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_testing.hpp"
#include "lib/byteorder/byteorder.hpp"
#include "lib/string/dstr.hpp"

namespace {

// Keeps one input's work bounded.
constexpr size_t kMaxModel = 1 << 20;

// A cursor over the input that borrows the bytes and copies only what take returns. Reads past the
// end yield zeros or a shorter string, so any input, however cut, decodes to a complete series of
// operations.
class Reader {
  public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    // Big-endian, and whole bytes are consumed, so count should be a multiple of 8. With 0x01 0x02
    // left, bits(16) gives 0x0102 (258); with just 0x01 left, the missing byte reads as zero and
    // the result is 0x0100 (256).
    uint64_t bits(int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; i += 8) value = (value << 8) | byte();
        return value;
    }
    // Up to n bytes of the input itself.
    std::string take(size_t n) {
        if (n > size_) n = size_;
        std::string bytes(reinterpret_cast<const char *>(data_), n);
        data_ += n;
        size_ -= n;
        return bytes;
    }

  private:
    const uint8_t *data_;
    size_t size_;
};

// The expected text for dstr_add_cstring, worked out without the library's help. A zero byte
// becomes three octal digits, not the \x form that other unnamed control bytes get. The loop
// variable is unsigned so that the test for 128 and above works where plain char is signed.
std::string escaped(const std::string &bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        switch (c) {
            case 0: out += "\\000"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\f': out += "\\f"; break;
            case '\b': out += "\\b"; break;
            default:
                // Byte 127 falls outside both tests and stays as it is, while 0x1b becomes \x1b
                // and 0xe9 becomes \xe9.
                if (c < 32 || c >= 128) {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// Builds the tag followed by size payload bytes. The size must match what encode writes and be at
// most 8, the room left after the tag. The string is made with an explicit length, so zero bytes
// in the payload survive.
std::string encoded(unsigned char tag, void (*encode)(unsigned char *, int64_t), int64_t value, size_t size) {
    unsigned char buffer[9] = {tag};
    encode(buffer + 1, value);
    return std::string(reinterpret_cast<const char *>(buffer), 1 + size);
}

// The one-byte form covers -127 to 127: 127 takes two bytes with its tag, whereas -128 and 128
// take five. Callers pass values within int32_t range, so the casts to int lose nothing.
std::string encoded_int(int64_t value) {
    if (value >= -127 && value <= 127)
        return encoded(kv::LTAG_INT8, [](unsigned char *b, int64_t v) { kv::LPUT8(b, static_cast<int>(v)); }, value, 1);
    return encoded(kv::LTAG_INT32, [](unsigned char *b, int64_t v) { kv::LPUT32(b, static_cast<int>(v)); }, value, 4);
}

std::string contents(const kv::dstr &d) { return std::string(d.dl_buf, static_cast<size_t>(d.dl_len)); }

// Runs before contents() at both places, because a negative dl_len cast to size_t there would
// become an enormous length.
void check_consistent(const kv::dstr &d) {
    FUZZ_CHECK(d.dl_len >= 0);
    FUZZ_CHECK(d.dl_len <= d.dl_size);
    FUZZ_CHECK(d.dl_buf != nullptr || d.dl_len == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    kv::dstr d;
    std::string model;

    const uint8_t start = in.byte();
    const int32_t initial = in.byte();
    switch (start % 3) {
        case 0: kv::dstr_init(&d, initial); break;
        case 1: kv::dstr_zinit(&d, initial); break;
        default: {
            // May return fewer than initial bytes when the input runs short, so the block and the
            // length given to dstr_setup come from model.size().
            model = in.take(static_cast<size_t>(initial));
            auto *block = static_cast<char *>(kv::chk_alloc(static_cast<uint32_t>(model.size())));
            if (!model.empty()) std::memcpy(block, model.data(), model.size());
            kv::dstr_setup(&d, block, static_cast<int32_t>(model.size()));
        }
    }
    check_consistent(d);
    FUZZ_CHECK(contents(d) == model);

    // The limit is tested between operations, so the last one may pass it, by at most 1023 bytes
    // (the largest append by count).
    while (!in.empty() && model.size() < kMaxModel) {
        const uint8_t opcode = in.byte();
        const bool refuse = (opcode & 0xe0) == 0xe0;
        std::string expected = model;  // the model after a successful operation
        const int32_t old_size = d.dl_size;
        bool grows_zeroed = false;

        if (refuse) kv::chk_test_fail_after(0);
        // Values 18 to 31 wrap round to operations 0 to 13, and 17 reaches the default case. For
        // example, 0xe3 appends a string (3) with its allocation refused, and 0x12 (18) adds one
        // character.
        switch ((opcode & 0x1f) % 18) {
            case 0: {
                const char c = static_cast<char>(in.byte());
                kv::dstr_add_char(&d, static_cast<unsigned char>(c));
                expected += c;
                break;
            }
            case 1: {
                const char c = static_cast<char>(in.byte());
                // The remainder keeps the sign of the operand, so n lies between -1023 and 1023:
                // 0x0401 gives 1, and 0xffff gives -1.
                const auto n = static_cast<int16_t>(in.bits(16)) % 1024;  // negative: nothing
                kv::dstr_add_nchar(&d, static_cast<unsigned char>(c), n);
                if (n > 0) expected.append(static_cast<size_t>(n), c);
                break;
            }
            case 2: {
                const std::string bytes = in.take(in.byte());
                kv::dstr_add_mem(&d, bytes.data(), static_cast<int32_t>(bytes.size()));
                expected += bytes;
                break;
            }
            case 3: {
                const std::string bytes = in.take(in.byte());
                kv::dstr_add_string(&d, bytes.data(), static_cast<int32_t>(bytes.size()));
                expected += bytes;
                break;
            }
            case 4: {
                const std::string bytes = in.take(in.byte());
                kv::dstr_add_cstring(&d, bytes.data(), static_cast<int32_t>(bytes.size()));
                expected += escaped(bytes);
                break;
            }
            case 5: {
                const auto value = static_cast<int32_t>(in.bits(32));
                kv::dstr_add_int(&d, value);
                expected += encoded_int(value);
                break;
            }
            case 6: {
                const auto value = static_cast<int64_t>(in.bits(64));
                kv::dstr_add_integer(&d, value);
                // Negative values take the 64-bit form however small they are: -1 is nine bytes
                // here but two through dstr_add_int.
                if (value >= 0 && value <= INT32_MAX)
                    expected += encoded_int(value);
                else
                    expected += encoded(kv::LTAG_INT64, kv::LPUT64, value, 8);
                break;
            }
            case 7: {
                const uint64_t bits = in.bits(64);
                double value;
                // Copying the bits lets the input reach every pattern, NaNs and infinities
                // included; the result is compared as bytes, so a NaN being unequal to itself does
                // no harm.
                std::memcpy(&value, &bits, sizeof value);
                kv::dstr_add_float(&d, value);
                unsigned char buffer[9] = {kv::LTAG_FLOAT};
                kv::LPUT_FLOAT(buffer + 1, value);
                expected.append(reinterpret_cast<const char *>(buffer), 9);
                break;
            }
            case 8: {
                kv::dstr_add_null(&d);
                expected += static_cast<char>(kv::LTAG_NULL);
                break;
            }
            case 9: {
                // The terminator counts as content, so dl_len is expected to grow by one.
                kv::dstr_terminate(&d);
                expected += '\0';
                break;
            }
            case 10: {
                const auto value = static_cast<int64_t>(in.bits(64));
                kv::dstr_add_int64(&d, value);
                // The encoder helper always puts a tag first; substr(1) drops the dummy one,
                // leaving eight bare bytes.
                expected += encoded(0, kv::LPUT64, value, 8).substr(1);
                break;
            }
            case 11: {
                const auto n = static_cast<int16_t>(in.bits(16));
                kv::dstr_remove(&d, n);
                // n may exceed the length; erase stops at the end of the string, so the buffer is
                // then expected to be empty.
                if (n > 0) expected.erase(0, static_cast<size_t>(n));
                break;
            }
            case 12: {
                kv::dstr_clear(&d);
                expected.clear();
                break;
            }
            case 13: {
                const auto space = static_cast<int32_t>(in.bits(16) % 4096);
                // Must be read before the call, which may alter dl_size. Setting the present size
                // is expected to keep the contents; any other size drops them, even when the
                // allocation is refused.
                const bool changes = space != d.dl_size;
                kv::dstr_set_space(&d, space);
                if (changes) {
                    expected.clear();
                    if (!refuse) FUZZ_CHECK(d.dl_size == space);
                }
                break;
            }
            case 14: {
                const auto target = static_cast<int32_t>(in.bits(16) % 4096);
                kv::dstr_resize(&d, target);
                // A refused resize may leave the capacity as it was but must not reduce it.
                FUZZ_CHECK(d.dl_size >= (refuse ? old_size : target));
                grows_zeroed = d.dl_size > old_size;
                break;
            }
            case 15: {
                const auto n = static_cast<int32_t>(in.bits(16) % 1024);
                kv::dstr_reserve_zero(&d, n);
                expected.append(static_cast<size_t>(n), '\0');
                break;
            }
            case 16: {
                // Only shrinking: the bytes beyond dl_len have no defined content.
                const auto length = static_cast<int32_t>(in.bits(16) % (d.dl_len + 1));
                // Adding one makes the full length a possible result and keeps the divisor from
                // being zero when the buffer is empty.
                kv::dstr_set_size(&d, length);
                expected.resize(static_cast<size_t>(length));
                break;
            }
            default: {
                // Frees the buffer and starts a new one in the middle of the run, so later
                // operations also meet a reused dstr.
                kv::dstr_free(&d);
                FUZZ_CHECK(d.dl_buf == nullptr && d.dl_len == 0);
                kv::chk_test_fail_after(-1);  // a refused start is not an interesting case
                kv::dstr_init(&d, in.byte());
                expected.clear();
                break;
            }
        }
        // Disarms the refusal even if the operation allocated nothing, so that it cannot carry
        // over into the next one.
        kv::chk_test_fail_after(-1);

        check_consistent(d);
        const std::string now = contents(d);
        // A refused operation that took partial effect matches neither string, and so fails here.
        if (refuse)
            FUZZ_CHECK(now == expected || now == model);
        else
            FUZZ_CHECK(now == expected);
        // Starts at the old capacity, since spare bytes below it carry no promise: growing from 16
        // to 64 checks bytes 16 to 63.
        if (grows_zeroed) {
            for (int32_t i = old_size > 0 ? old_size : 0; i < d.dl_size; ++i) FUZZ_CHECK(d.dl_buf[i] == 0);
        }
        // Takes the real contents, not expected, because a refused operation may have left the
        // buffer unchanged.
        model = now;
    }

    kv::dstr_free(&d);
    FUZZ_CHECK(d.dl_buf == nullptr);
    return 0;
}

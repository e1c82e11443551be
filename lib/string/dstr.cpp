#include "lib/string/dstr.hpp"

#include "lib/alloc/alloc.hpp"
#include "lib/byteorder/byteorder.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv {

namespace {

// Growth steps of the appends.
constexpr int64_t small_step = 64;  // single bytes, fixed-width values, tagged pointers and ids
constexpr int64_t tiny_step = 8;    // terminators, null tags and 64-bit values
constexpr int64_t long_integer_step = 9;
constexpr int64_t float_step = 73;

// Always on, also in builds with NDEBUG: a length beyond the capacity would
// let later appends write past the block.
[[noreturn]] void assertion_failed(const char *text, const char *file, int line, const char *function) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, text);
    std::abort();
}

#define DSTR_ASSERT(condition, text) \
    ((condition) ? static_cast<void>(0) : assertion_failed(text, __FILE__, __LINE__, __func__))

// The append rule: when dl_len + k reaches dl_size, the capacity is raised by
// `growth` (every caller passes a growth of at least the bytes it appends, so
// the raised capacity always fits them). A missing buffer (after dstr_free or
// a refused first allocation) always takes the growth path, so nothing is
// ever written through a null dl_buf. A refused growth leaves every field as
// it was and the caller drops its append.
bool make_room(dstr *d, int64_t k, int64_t growth) {
    if (d->dl_buf && int64_t{d->dl_len} + k < d->dl_size) return true;
    const int64_t new_size = int64_t{d->dl_size} + growth;
    if (new_size > INT32_MAX) return false;
    void *grown = chk_realloc(d->dl_buf, static_cast<uint32_t>(new_size));
    if (!grown) return false;
    d->dl_buf = static_cast<char *>(grown);
    d->dl_size = static_cast<int32_t>(new_size);
    return true;
}

bool append(dstr *d, const void *bytes, int32_t n, int64_t k, int64_t growth) {
    if (!make_room(d, k, growth)) return false;
    if (n > 0) std::memcpy(d->dl_buf + d->dl_len, bytes, static_cast<size_t>(n));
    d->dl_len += n;
    return true;
}

bool append_char(dstr *d, int byte) {
    const auto c = static_cast<unsigned char>(byte);
    return append(d, &c, 1, 1, small_step);
}

// dstr_add_mem alone adds a tenth of the current capacity to its step, so
// repeated block appends grow geometrically.
bool append_mem(dstr *d, const void *bytes, int32_t n) {
    if (n < 0) return true;
    return append(d, bytes, n, n, int64_t{n} + d->dl_size / 10 + small_step);
}

// One source byte as it would be written inside a quoted string literal.
bool append_escaped(dstr *d, unsigned char c) {
    static constexpr char escapable[] = "\n\t\r\\\f\b";
    static constexpr char letters[] = "ntr\\fb";
    if (c == 0) return append_mem(d, "\\000", 4);
    if (c == '"' || c == '\\') return append_char(d, '\\') && append_char(d, c);
    if (const char *hit = std::strchr(escapable, c)) return append_char(d, '\\') && append_char(d, letters[hit - escapable]);
    if (c < 32 || c >= 128) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        return append_mem(d, hex, 4);
    }
    return append_char(d, c);
}

}  // namespace

// A negative capacity cannot be represented; it is taken as 0.
void dstr_init(dstr *d, int32_t size) {
    if (size < 0) size = 0;
    d->dl_buf = static_cast<char *>(chk_alloc(static_cast<uint32_t>(size)));
    d->dl_size = d->dl_buf ? size : 0;
    d->dl_len = 0;
}

void dstr_zinit(dstr *d, int32_t size) {
    if (size < 0) size = 0;
    d->dl_buf = static_cast<char *>(chk_zalloc(static_cast<uint32_t>(size)));
    d->dl_size = d->dl_buf ? size : 0;
    d->dl_len = 0;
}

void dstr_setup(dstr *d, void *block, int32_t size) {
    d->dl_buf = static_cast<char *>(block);
    d->dl_size = size;
    d->dl_len = size;
}

void dstr_free(dstr *d) {
    chk_free_ptr(&d->dl_buf);
    d->dl_len = 0;
}

void dstr_clear(dstr *d) { d->dl_len = 0; }

void dstr_remove(dstr *d, int32_t n) {
    if (n <= 0) return;
    if (d->dl_len > n) {
        std::memmove(d->dl_buf, d->dl_buf + n, static_cast<size_t>(d->dl_len - n));
        d->dl_len -= n;
    } else {
        d->dl_len = 0;
    }
}

void dstr_set_space(dstr *d, int32_t space) {
    if (space == d->dl_size || space < 0) return;
    // A zero-byte realloc would release the block and look like a refusal,
    // so an empty capacity keeps a one-byte block.
    void *block = chk_realloc(d->dl_buf, space > 0 ? static_cast<uint32_t>(space) : 1u);
    if (!block) return;
    d->dl_buf = static_cast<char *>(block);
    d->dl_size = space;
    d->dl_len = 0;
}

void dstr_resize(dstr *d, int32_t size) {
    if (d->dl_size >= size) return;
    char *block;
    if (!d->dl_buf) {
        block = static_cast<char *>(chk_zalloc(static_cast<uint32_t>(size)));
        if (!block) return;
    } else {
        block = static_cast<char *>(chk_realloc(d->dl_buf, static_cast<uint32_t>(size)));
        if (!block) return;
        const int32_t old_size = d->dl_size > 0 ? d->dl_size : 0;
        std::memset(block + old_size, 0, static_cast<size_t>(size - old_size));
    }
    d->dl_buf = block;
    d->dl_size = size;
}

void dstr_size(dstr *d, int32_t size) {
    if (d->dl_size >= size) return;
    dstr_resize(d, size);
    if (d->dl_size >= size) d->dl_len = size;
}

void dstr_set_size(dstr *d, int32_t size) {
    DSTR_ASSERT(size <= d->dl_size, "size <= dstr->dl_size");
    DSTR_ASSERT(size >= 0, "size >= 0");
    d->dl_len = size;
}

void dstr_reserve(dstr *d, int32_t n) {
    if (n < 0 || !make_room(d, n, int64_t{n} + small_step)) return;
    d->dl_len += n;
}

void dstr_reserve_zero(dstr *d, int32_t n) {
    if (n < 0 || !make_room(d, n, int64_t{n} + small_step)) return;
    std::memset(d->dl_buf + d->dl_len, 0, static_cast<size_t>(n));
    d->dl_len += n;
}

void dstr_terminate(dstr *d) {
    const char zero = 0;
    append(d, &zero, 1, 1, tiny_step);
}

void dstr_add_char(dstr *d, int byte) { append_char(d, byte); }

void dstr_add_nchar(dstr *d, int byte, int32_t n) {
    if (n < 0 || !make_room(d, n, int64_t{n} + small_step)) return;
    std::memset(d->dl_buf + d->dl_len, static_cast<unsigned char>(byte), static_cast<size_t>(n));
    d->dl_len += n;
}

void dstr_add_mem(dstr *d, const void *bytes, int32_t n) { append_mem(d, bytes, n); }

void dstr_add_string(dstr *d, const char *bytes, int32_t n) {
    if (n < 0) return;
    append(d, bytes, n, n, int64_t{n} + small_step);
}

void dstr_add_null(dstr *d) {
    const unsigned char tag = LTAG_NULL;
    append(d, &tag, 1, 2, tiny_step);
}

// Small values take a one-byte form; the growth step includes the value's size.
void dstr_add_int(dstr *d, int32_t value) {
    unsigned char encoded[5];
    int32_t n;
    if (value >= -127 && value <= 127) {
        encoded[0] = LTAG_INT8;
        LPUT8(encoded + 1, value);
        n = 2;
    } else {
        encoded[0] = LTAG_INT32;
        LPUT32(encoded + 1, value);
        n = 5;
    }
    append(d, encoded, n, n, n + small_step);
}

void dstr_add_integer(dstr *d, int64_t value) {
    if (value >= 0 && value <= INT32_MAX) {
        dstr_add_int(d, static_cast<int32_t>(value));
        return;
    }
    unsigned char encoded[9];
    encoded[0] = LTAG_INT64;
    LPUT64(encoded + 1, value);
    append(d, encoded, 9, 9, long_integer_step);
}

void dstr_add_int16(dstr *d, int value) {
    unsigned char encoded[2];
    LPUT16(encoded, value);
    append(d, encoded, 2, 2, small_step);
}

void dstr_add_int24(dstr *d, int value) {
    unsigned char encoded[3];
    LPUT24(encoded, value);
    append(d, encoded, 3, 3, small_step);
}

void dstr_add_int32(dstr *d, int value) {
    unsigned char encoded[4];
    LPUT32(encoded, value);
    append(d, encoded, 4, 4, small_step);
}

void dstr_add_int64(dstr *d, int64_t value) {
    unsigned char encoded[8];
    LPUT64(encoded, value);
    append(d, encoded, 8, 8, tiny_step);
}

void dstr_add_float(dstr *d, double value) {
    unsigned char encoded[9];
    encoded[0] = LTAG_FLOAT;
    LPUT_FLOAT(encoded + 1, value);
    append(d, encoded, 9, 9, float_step);
}

void dstr_add_ptr(dstr *d, int tag, uint32_t value) {
    unsigned char encoded[5];
    encoded[0] = static_cast<unsigned char>(tag);
    LPUT32(encoded + 1, static_cast<int>(value));
    append(d, encoded, 5, 5, small_step);
}

void dstr_add_id(dstr *d, int id) {
    unsigned char encoded[2];
    LPUT_ID(encoded, id);
    append(d, encoded, 2, 2, small_step);
}

// The rendering goes in piece by piece; if a growth is refused part-way, the
// pieces already added are taken back so no half-escaped text remains.
void dstr_add_cstring(dstr *d, const void *bytes, int32_t n) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    const int32_t start = d->dl_len;
    for (int32_t i = 0; i < n; ++i) {
        if (!append_escaped(d, p[i])) {
            d->dl_len = start;
            return;
        }
    }
}

}  // namespace kv

// dstr: the library's growable byte buffer. Users read dl_buf and dl_len
// directly; a user that keeps the bytes takes over dl_buf (release it with
// chk_free) instead of calling dstr_free. Growth goes through chk_realloc in
// the fixed steps documented per operation; a refused growth leaves the
// fields consistent and drops the append.
#pragma once

#include <cstdint>

namespace kv {

struct dstr {
    char *dl_buf;     // the bytes; null after dstr_free
    int32_t dl_size;  // capacity of dl_buf
    int32_t dl_len;   // bytes in use (not zero-terminated unless appended)
};

void dstr_init(dstr *d, int32_t size);
void dstr_zinit(dstr *d, int32_t size);
void dstr_setup(dstr *d, void *block, int32_t size);
void dstr_free(dstr *d);
void dstr_clear(dstr *d);
void dstr_remove(dstr *d, int32_t n);
void dstr_set_space(dstr *d, int32_t space);
void dstr_resize(dstr *d, int32_t size);
void dstr_size(dstr *d, int32_t size);
void dstr_set_size(dstr *d, int32_t size);
void dstr_reserve(dstr *d, int32_t n);
void dstr_reserve_zero(dstr *d, int32_t n);
void dstr_terminate(dstr *d);

void dstr_add_char(dstr *d, int byte);
void dstr_add_nchar(dstr *d, int byte, int32_t n);
void dstr_add_mem(dstr *d, const void *bytes, int32_t n);
void dstr_add_string(dstr *d, const char *bytes, int32_t n);
void dstr_add_null(dstr *d);
void dstr_add_int(dstr *d, int32_t value);
void dstr_add_integer(dstr *d, int64_t value);
void dstr_add_int16(dstr *d, int value);
void dstr_add_int24(dstr *d, int value);
void dstr_add_int32(dstr *d, int value);
void dstr_add_int64(dstr *d, int64_t value);
void dstr_add_float(dstr *d, double value);
void dstr_add_ptr(dstr *d, int tag, uint32_t value);
void dstr_add_id(dstr *d, int id);
// Backslash-escaped rendering of n bytes, as inside a quoted string literal.
void dstr_add_cstring(dstr *d, const void *bytes, int32_t n);

}  // namespace kv

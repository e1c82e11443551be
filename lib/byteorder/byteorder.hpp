// Big-endian byte-order codec. Buffers are plain byte arrays; callers
// guarantee room; every access is byte-wise so no alignment is needed.
#pragma once

#include <cstdint>

namespace kv {

// Tags of the tagged forms.
enum : unsigned char {
    LTAG_INT32 = 1,
    LTAG_LIST = 3,
    LTAG_NULL = 4,
    LTAG_ID = 5,
    LTAG_FLOAT = 10,
    LTAG_INT8 = 14,
    LTAG_INT64 = 16,
};

void LPUT8(unsigned char *buf, int value);
void LPUT16(unsigned char *buf, int value);
void LPUT24(unsigned char *buf, int value);
void LPUT32(unsigned char *buf, int value);
// Eight bytes, low word first, each word big-endian.
void LPUT64(unsigned char *buf, int64_t value);
void LPUT_PTR(unsigned char *buf, int value);
// The host's own 8 bytes of the double.
void LPUT_FLOAT(unsigned char *buf, double value);
// Tag 1 + 4 bytes for 0..2147483647 (returns 5), else tag 16 + LPUT64 (returns 9).
int LPUT_INTEGER(unsigned char *buf, int64_t value);
void LPUT_LIST(unsigned char *buf, int count);
void LPUT_ID(unsigned char *buf, int id);

uint32_t LGET16(const unsigned char *buf);
uint32_t LGET24(const unsigned char *buf);
uint32_t LGET32(const unsigned char *buf);
int64_t LGET64(const unsigned char *buf);
uint32_t LGET_PTR(const unsigned char *buf);
uint32_t LGET_OBJECT(const unsigned char *buf);
void LGET_FLOAT(const unsigned char *buf, double *out);
int LGET_LIST(const unsigned char *buf);
int LGET_ID(const unsigned char *buf);

int WGET16(int word);
uint32_t WGET32(int word);
void swap_words(uint32_t *words, int count);

}  // namespace kv

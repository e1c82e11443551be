// CRC-32 with the parameter set CRC-32/BZIP2: polynomial 0x04C11DB7, MSB first,
// register preset 0xFFFFFFFF, no reflection, result inverted.
// Check value: "123456789" -> 0xFC891918; empty input -> 0.
#pragma once

#include <cstdint>

namespace kv {

// Byte-step table; all zero until init_crc32 (called on demand) fills it.
extern uint32_t crc32_table[256];
// The raw (not inverted) register of the running checksum.
extern uint32_t crc32_running;

void init_crc32();
// One-shot CRC of len bytes; 0 when len <= 0. Leaves crc32_running alone.
uint32_t crc32(const void *bytes, int32_t len);
// CRC of table[b] for each byte b; 0 when len <= 0.
uint32_t crc32_monocase(const unsigned char *table, const void *bytes, int32_t len);
// Feeds bytes into crc32_running (a null pointer first resets it to
// 0xFFFFFFFF) and returns the inverted register.
uint32_t crc32_accum(const void *bytes, int32_t len);
// Stores a raw register value in crc32_running.
void crc32_set(uint32_t raw_register);

}  // namespace kv

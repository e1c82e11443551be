// Throughput of the CRC-32 bulk paths against the plain one-byte-per-step
// table loop, over the same 64 MiB buffer in one run.
#include "lib/crc/crc32.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Three benchmarks checksum one shared buffer of pseudo-random bytes, through a table loop written
// out here, one kv::crc32 call, or many kv::crc32_accum calls. Each fetches the buffer before its
// timed loop, so filling it is not measured.
constexpr size_t buffer_size = size_t{64} << 20;
// The package verification feeds the file through crc32_accum in pieces of this size.
constexpr int32_t piece_size = 1024;

const std::vector<unsigned char> &buffer() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(buffer_size);
        std::mt19937 gen(1);
        for (auto &x : b) x = static_cast<unsigned char>(gen());
        return b;
    }();
    return bytes;
}

void BM_ByteLoop(benchmark::State &state) {
    const auto &data = buffer();
    kv::init_crc32();
    for (auto _ : state) {
        uint32_t reg = 0xFFFFFFFFu;
        // The register's top byte xor the input byte picks the entry: 0xFFFFFFFF with byte 0x31
        // gives index 0xCE.
        for (unsigned char byte : data) reg = (reg << 8) ^ kv::crc32_table[(reg >> 24) ^ byte];
        benchmark::DoNotOptimize(~reg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_Crc32OneShot(benchmark::State &state) {
    const auto &data = buffer();
    // The length is cast to int32_t: 67108864 fits, 2 GiB would not.
    for (auto _ : state)
        benchmark::DoNotOptimize(kv::crc32(data.data(), static_cast<int32_t>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_Crc32AccumPieces(benchmark::State &state) {
    const auto &data = buffer();
    for (auto _ : state) {
        // No register is passed between the calls below, so each pass begins with this empty call.
        kv::crc32_accum(nullptr, 0);
        uint32_t crc = 0;
        // Every call reads a full piece, so buffer_size must stay a multiple of piece_size:
        // 67108864 / 1024 = 65536 calls.
        for (size_t done = 0; done < data.size(); done += piece_size)
            crc = kv::crc32_accum(data.data() + done, piece_size);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

BENCHMARK(BM_ByteLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32OneShot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32AccumPieces)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

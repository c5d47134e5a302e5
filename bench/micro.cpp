// Google Benchmark: the checksum and the block reader on their own, without any I/O.
#include <benchmark/benchmark.h>

#include <vector>

#include "message_block.h"

namespace {

// A valid block with n content bytes.
std::vector<uint8_t> block(int n)
{
    std::vector<uint8_t> b(static_cast<size_t>(n + 5));
    for (int i = 0; i < n; i++)
        b[static_cast<size_t>(2 + i)] = static_cast<uint8_t>(i * 37 + 1) == 0x7E ? 0 : static_cast<uint8_t>(i * 37 + 1);
    command_add_frame(b.data(), static_cast<uint8_t>(n + 5), 0x15);
    return b;
}

void BM_crc16_ccitt(benchmark::State &state)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(crc16_ccitt(bytes.data(), static_cast<uint8_t>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc16_ccitt)->Arg(8)->Arg(61)->Arg(255);

// One valid block at the front of the buffer, as the transmit path meets it.
void BM_check_message(benchmark::State &state)
{
    std::vector<uint8_t> b = block(static_cast<int>(state.range(0)));
    uint8_t need_sync = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(check_message(&need_sync, b.data(), static_cast<int>(b.size())));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_check_message)->Arg(0)->Arg(8)->Arg(59);

// A block whose CRC does not match: the reader checks it and then looks for the next sync byte.
void BM_check_message_rejected(benchmark::State &state)
{
    std::vector<uint8_t> b = block(static_cast<int>(state.range(0)));
    b[b.size() - 2] ^= 0xFF;
    uint8_t need_sync = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(check_message(&need_sync, b.data(), static_cast<int>(b.size())));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_check_message_rejected)->Arg(59);

// Rebuilding a block around received content, as the receive path does for every frame.
void BM_command_add_frame(benchmark::State &state)
{
    std::vector<uint8_t> b = block(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        command_add_frame(b.data(), static_cast<uint8_t>(b.size()), 0x15);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_command_add_frame)->Arg(8)->Arg(59);

} // namespace

BENCHMARK_MAIN();

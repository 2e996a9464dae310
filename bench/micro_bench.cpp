// Micro-benchmarks of the frame path: the conversion (with the vector code
// and with the program's plain code, beside a memcpy of the bytes it writes
// and beside the plain pixel loop) and the chunk-list
// destination (beside a memcpy of the compressed bytes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/frames.h"
#include "support/program_state.h"
#include "jdatadst.h"
#include "yuv_pack.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n)
{
    std::mt19937 rng{7};
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

struct Frame {
    std::vector<uint8_t> in, out;
};

// A random w x h frame and the packed frame sized as grab_init sizes it.
Frame set_up(int w, int h, bool is_full)
{
    Frame f;
    f.in = random_bytes(fp_test::planar_frame_bytes(w, h));
    f.out.resize(fp_program::set_packed_format(w, h, is_full));
    yuvp_buf = f.out.data();
    return f;
}

void BM_make_yuvp(benchmark::State &state)
{
    const int w = int(state.range(0)), h = int(state.range(1));
    const bool is_full = state.range(2) != 0;
    Frame f = set_up(w, h, is_full);
    for (auto _ : state) {
        make_yuvp_from(f.in.data(), w, h, is_full);
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.out.size()));
}

// The program's plain code, as it runs on a core without a vector unit.
void BM_make_yuvp_plain(benchmark::State &state)
{
    const bool saved = yuvp_simd;
    yuvp_simd = false;
    BM_make_yuvp(state);
    yuvp_simd = saved;
}

void BM_plain_loop(benchmark::State &state)
{
    const int w = int(state.range(0)), h = int(state.range(1));
    const bool is_full = state.range(2) != 0;
    Frame f = set_up(w, h, is_full);
    for (auto _ : state) {
        fp_test::plain_make_yuvp(f.in.data(), w, h, is_full, f.out.data());
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.out.size()));
}

// A memcpy of as many bytes as the conversion writes.
void BM_memcpy_packed(benchmark::State &state)
{
    Frame f = set_up(int(state.range(0)), int(state.range(1)), state.range(2) != 0);
    const auto src = random_bytes(f.out.size());
    for (auto _ : state) {
        memcpy(f.out.data(), src.data(), f.out.size());
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.out.size()));
}

// Width, height, full.
void frame_sizes(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"w", "h", "full"});
    for (const auto &[w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}})
        for (int is_full : {1, 0})
            b->Args({w, h, is_full});
}

BENCHMARK(BM_make_yuvp)->Apply(frame_sizes);
BENCHMARK(BM_make_yuvp_plain)->Apply(frame_sizes);
BENCHMARK(BM_plain_loop)->Apply(frame_sizes);
BENCHMARK(BM_memcpy_packed)->Apply(frame_sizes);

// Drives the destination as the library does: fills the working buffer,
// has it emptied when full, and ends with the remainder.
void BM_chunk_destination(benchmark::State &state)
{
    const auto stream = random_bytes(size_t(state.range(0)));
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_CreateCompress(&cinfo, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    jpeg_buf_dest(&cinfo);
    jpeg_destination_mgr *dest = cinfo.dest;
    for (auto _ : state) {
        dest->init_destination(&cinfo);
        size_t done = 0;
        while (done < stream.size()) {
            const size_t n = std::min(dest->free_in_buffer, stream.size() - done);
            memcpy(dest->next_output_byte, stream.data() + done, n);
            dest->next_output_byte += n;
            dest->free_in_buffer -= n;
            done += n;
            if (dest->free_in_buffer == 0 && done < stream.size())
                dest->empty_output_buffer(&cinfo);
        }
        dest->term_destination(&cinfo);
        benchmark::DoNotOptimize(jpeg_buf_head);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    jpeg_destroy_compress(&cinfo);
}

// The same bytes copied once into one buffer.
void BM_memcpy_stream(benchmark::State &state)
{
    const auto stream = random_bytes(size_t(state.range(0)));
    std::vector<uint8_t> out(stream.size());
    for (auto _ : state) {
        memcpy(out.data(), stream.data(), stream.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// A small picture of flat colour and a busy one.
BENCHMARK(BM_chunk_destination)->Arg(8000)->Arg(300000);
BENCHMARK(BM_memcpy_stream)->Arg(8000)->Arg(300000);

}  // namespace

BENCHMARK_MAIN();

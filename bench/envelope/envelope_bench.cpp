// Packing and unpacking a 10 MB PDF-like document through the envelope, next to the bare work
// underneath: zlib raw deflate/inflate plus OpenSSL's Base64 of the same bytes; and deflate
// alone at the levels that could serve the answer (libdeflate 1, 6, 9 and zlib 6). Prints the
// envelope's time as a ratio of the bare time at the end of the run.
#include "envelope/envelope.h"
#include "text/base64.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

namespace {

using Bytes = std::vector<unsigned char>;
// Every benchmark credits this many bytes per iteration, so MB/s figures compare across pack,
// unpack and Base64 alike.
constexpr std::size_t kSize = 10u << 20;

// About a third text objects (compress well), the rest random runs (images and streams that
// a PDF already holds compressed).
const Bytes& document() {
  // Built once on first use with a fixed seed (2024), so every benchmark and every run works on
  // the same bytes.
  static const Bytes doc = [] {
    std::mt19937 rng(2024);
    Bytes out;
    out.reserve(kSize);
    int obj = 1;
    // Each round appends eight short text objects and then 500 to 1999 random bytes; the final
    // round overshoots kSize and is cut back below.
    while (out.size() < kSize) {
      for (int k = 0; k < 8; ++k, ++obj) {
        // The object number and obj % 700 make the text differ a little from object to object
        // instead of repeating exactly.
        const std::string text = std::to_string(obj) + " 0 obj\n<< /Type /Annot /Subtype /Widget /Rect [72 " +
                                 std::to_string(obj % 700) + " 300 760] /F 4 >>\nendobj\n";
        out.insert(out.end(), text.begin(), text.end());
      }
      const std::size_t run = 500 + rng() % 1500;
      for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<unsigned char>(rng()));
    }
    out.resize(kSize);
    return out;
  }();
  return doc;
}

// Raw deflate (window bits -15, no zlib header or trailer) at zlib's default level, then OpenSSL's
// Base64 with no line breaks.
std::string bareDeflateBase64(const Bytes& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives enough room for a single Z_FINISH call to finish the stream; anything other
  // than Z_STREAM_END throws.
  Bytes deflated(deflateBound(&zs, in.size()));
  zs.next_in = const_cast<unsigned char*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = deflated.data();
  zs.avail_out = static_cast<uInt>(deflated.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  deflated.resize(zs.total_out);
  deflateEnd(&zs);
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes; its return value excludes the NUL, hence the resize.
  std::string b64((deflated.size() + 2) / 3 * 4 + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), deflated.data(), static_cast<int>(deflated.size()));
  b64.resize(static_cast<std::size_t>(n));
  return b64;
}

// The output is sized to exactly originalSize, so an inflated stream that needs more room does not
// reach Z_STREAM_END and throws.
Bytes bareBase64Inflate(const std::string& b64, std::size_t originalSize) {
  // EVP_DecodeBlock yields three bytes per four characters, so this is an upper bound on its
  // output.
  Bytes deflated(b64.size() / 4 * 3);
  const int n = EVP_DecodeBlock(deflated.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) throw std::runtime_error("base64");
  Bytes out(originalSize);
  z_stream zs{};
  inflateInit2(&zs, -15);
  zs.next_in = deflated.data();
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (inflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("inflate");
  inflateEnd(&zs);
  return out;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_EnvelopePackStream(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zuzudid::TBase64ZipUtils::arquivoStreamToBase64Zipado(document()));
  setBytes(state);
}

// The file name carries the pid so concurrent runs do not share a file; it is written once before
// the loop, so each iteration only reads it back.
void BM_EnvelopePackFile(benchmark::State& state) {
  const std::string path =
      std::filesystem::temp_directory_path() / ("envelope-bench-" + std::to_string(getpid()) + ".pdf");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(document().data()), static_cast<std::streamsize>(kSize));
  for (auto _ : state) benchmark::DoNotOptimize(zuzudid::TBase64ZipUtils::arquivoToBase64Zipado(path));
  std::filesystem::remove(path);
  setBytes(state);
}

void BM_BareDeflateBase64(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bareDeflateBase64(document()));
  setBytes(state);
}

// The envelope is made once outside the loop, so only unpacking is timed; a wrong length marks the
// benchmark as errored rather than reporting its time.
void BM_EnvelopeUnpack(benchmark::State& state) {
  const std::string env = zuzudid::TBase64ZipUtils::arquivoStreamToBase64Zipado(document());
  for (auto _ : state) {
    auto bytes = zuzudid::TBase64ZipUtils::arquivoBase64ZipadoToStream(env, 1ull << 30);
    if (bytes.size() != kSize) state.SkipWithError("size differs");
    benchmark::DoNotOptimize(bytes);
  }
  setBytes(state);
}

void BM_BareBase64Inflate(benchmark::State& state) {
  const std::string b64 = bareDeflateBase64(document());
  for (auto _ : state) benchmark::DoNotOptimize(bareBase64Inflate(b64, kSize));
  setBytes(state);
}

// The Base64 step alone: ours (76-character lines) against OpenSSL's block coder.
void BM_Base64EncodeLines(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(zuzudid::text::base64Encode(document(), zuzudid::text::Base64Layout::lines76CrLf));
  setBytes(state);
}

// The buffer is allocated inside the loop, so each iteration pays for its output the way a call
// returning a new string does.
void BM_OpenSslEncodeBlock(benchmark::State& state) {
  for (auto _ : state) {
    std::string b64((kSize + 2) / 3 * 4 + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), document().data(), static_cast<int>(kSize));
    benchmark::DoNotOptimize(b64);
  }
  setBytes(state);
}

// The lenient decoder gets 76-character CRLF lines while OpenSSL below gets one unbroken block,
// each coder's own layout.
void BM_Base64DecodeLenient(benchmark::State& state) {
  const std::string text = zuzudid::text::base64Encode(document(), zuzudid::text::Base64Layout::lines76CrLf);
  for (auto _ : state) benchmark::DoNotOptimize(zuzudid::text::base64DecodeLenient(text));
  setBytes(state);
}

void BM_OpenSslDecodeBlock(benchmark::State& state) {
  std::string b64((kSize + 2) / 3 * 4 + 1, '\0');
  b64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), document().data(), static_cast<int>(kSize))));
  for (auto _ : state) {
    Bytes out(b64.size() / 4 * 3);
    EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    benchmark::DoNotOptimize(out);
  }
  setBytes(state);
}

// Deflate alone at the levels in question, time and size ("size%" = compressed / original):
// libdeflate at 1, 6 and 9 against zlib at 6, the level the answer used before.
void BM_LibdeflateLevel(benchmark::State& state) {
  // The compressor is allocated once, outside the timed loop; the compress bound guarantees that
  // the output always fits.
  libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(state.range(0)));
  Bytes out(libdeflate_deflate_compress_bound(c, kSize));
  std::size_t n = 0;
  for (auto _ : state) {
    n = libdeflate_deflate_compress(c, document().data(), kSize, out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  libdeflate_free_compressor(c);
  // n comes from the last iteration; for example, 7 MiB out of 10 MiB gives size% 70.
  state.counters["size%"] = 100.0 * static_cast<double>(n) / kSize;
  setBytes(state);
}

// compressBound allows for zlib's header and trailer, which raw deflate omits, so the buffer is
// large enough.
void BM_ZlibLevel(benchmark::State& state) {
  Bytes out(compressBound(kSize));
  std::size_t n = 0;
  for (auto _ : state) {
    z_stream zs{};
    // Unlike libdeflate above, the stream is set up inside the loop, so zlib's state allocation is
    // part of each timed iteration.
    deflateInit2(&zs, static_cast<int>(state.range(0)), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = const_cast<unsigned char*>(document().data());
    zs.avail_in = static_cast<uInt>(kSize);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate");
    n = zs.total_out;
    deflateEnd(&zs);
  }
  state.counters["size%"] = 100.0 * static_cast<double>(n) / kSize;
  setBytes(state);
}

BENCHMARK(BM_LibdeflateLevel)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibLevel)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnvelopePackStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnvelopePackFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDeflateBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnvelopeUnpack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBase64Inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64EncodeLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslEncodeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64DecodeLenient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslDecodeBlock)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores each benchmark's time per iteration by function name; the /1, /6 and /9 variants share
  // one name and overwrite each other, but none of them is used in a ratio.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // With --benchmark_repetitions the median counts, otherwise the single run.
      const std::string& name = r.run_name.function_name;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // An iteration run is stored only until that name's median arrives; after that, the median
      // wins and is not overwritten by later runs.
      if (median || (r.run_type == Run::RT_Iteration && !medians_.count(name))) {
        // All benchmarks use milliseconds, so the stored times divide into unit-free ratios.
        real_[name] = r.GetAdjustedRealTime();
        cpu_[name] = r.GetAdjustedCPUTime();
        if (median) medians_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ratio = [&](const char* ours, const char* bare) {
      // The line is skipped when either side is missing (filtered out or errored) or the bare time
      // is not positive, which avoids a division by zero. For example, 120 ms for ours against 100
      // ms bare prints real 1.20.
      if (!real_.count(ours) || !real_.count(bare) || real_[bare] <= 0 || cpu_[bare] <= 0) return;
      std::printf("%-22s / %-20s   real %.2f   cpu %.2f\n", ours, bare, real_[ours] / real_[bare],
                  cpu_[ours] / cpu_[bare]);
    };
    std::printf("\nEnvelope time as a multiple of bare zlib + Base64 (10 MiB PDF-like document):\n");
    ratio("BM_EnvelopePackStream", "BM_BareDeflateBase64");
    ratio("BM_EnvelopePackFile", "BM_BareDeflateBase64");
    ratio("BM_EnvelopeUnpack", "BM_BareBase64Inflate");
    ratio("BM_Base64EncodeLines", "BM_OpenSslEncodeBlock");
    ratio("BM_Base64DecodeLenient", "BM_OpenSslDecodeBlock");
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> real_;
  std::map<std::string, double> cpu_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The reporter is a ConsoleReporter, so the usual table still prints, and the ratios follow it
  // from Finalize.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

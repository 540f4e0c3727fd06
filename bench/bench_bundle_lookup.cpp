// The window's file table: a request for the manual's print file (2.8 MB, decompressed in full
// on every request, as the window answers it) and for a small start document.
#include <benchmark/benchmark.h>

#include <random>
#include <span>
#include <string>

#include "src/shell/asset_table.h"
#include "src/shell/pack/bundle_pack.h"

namespace {

using namespace pavlet;

// A print file of the manual's size, partly compressible like a PDF, packed with the build
// tool's own settings.
const std::string& blob() {
  static const std::string packed = [] {
    std::string pdf = "%PDF-1.7\n";
    std::mt19937 rng(7);
    while (pdf.size() < 2'763'379) {
      pdf += "stream " + std::to_string(rng()) + " endstream\n";
      for (int i = 0; i < 64 && pdf.size() < 2'763'379; ++i) {
        pdf.push_back(static_cast<char>(rng()));
      }
    }
    pdf.resize(2'763'379);
    std::string index = "<!doctype html><html><head><title>Pavlet</title></head><body>";
    for (int i = 0; i < 200; ++i)
      index += "<div id=\"app\" class=\"frame\"></div>";
    return *pack_bundle({{"/index.html", index}, {"/manual/Pavlet-Field-Manual-1.6.5.pdf", pdf}});
  }();
  return packed;
}

EmbeddedAssetTable table() {
  const std::string& b = blob();
  return *EmbeddedAssetTable::from_blob(
      std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

void BM_LookupPrintFile(benchmark::State& state) {
  const EmbeddedAssetTable t = table();
  for (auto _ : state) {
    auto file = lookup_bundle_file(t, "/manual/Pavlet-Field-Manual-1.6.5.pdf");
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2'763'379);
}
BENCHMARK(BM_LookupPrintFile)->Unit(benchmark::kMillisecond);

void BM_LookupStartDocument(benchmark::State& state) {
  const EmbeddedAssetTable t = table();
  for (auto _ : state) {
    auto file = lookup_bundle_file(t, "/board/k3x9q2m7p0");
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(BM_LookupStartDocument)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

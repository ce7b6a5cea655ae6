// Every page request decompresses its file anew: the cost of one request per embedded file.
#include <benchmark/benchmark.h>

#include "shell/page_assets.hpp"

namespace {

void BM_ResolvePageAsset(benchmark::State& state) {
  const auto assets = kuvra::shell::embedded_page_assets();
  const auto& row = assets[static_cast<size_t>(state.range(0))];
  size_t bytes = 0;
  for (auto _ : state) {
    auto served = kuvra::shell::resolve_page_asset(assets, row.path);
    bytes = served->body.size();
    benchmark::DoNotOptimize(served);
  }
  state.SetLabel(std::string(row.path) + " " + std::to_string(row.data.size()) + " -> " +
                 std::to_string(bytes) + " bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ResolvePageAsset)->DenseRange(0, 2);

}  // namespace

// Parsing cost of the links the commands read, with the heap allocations
// each parse makes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "links/note_link.h"
#include "url/url.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Counts every allocation of the process. Kept out of line so that the
// compiler does not pair the malloc and free across the replacement.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

const std::string kShareLink = "https://quorrel.app/view/Xk3jd9A2bQmZ#cV9eR2tLm8Qw4Zp7Ty1Hs6Nd";

// Runs `parse` on `input` and reports the allocations per call.
template <class Parse>
void run(benchmark::State& state, const std::string& input, Parse parse) {
  const long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(parse(input));
  state.counters["allocs/parse"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

void BM_UrlParseShareLink(benchmark::State& state) {
  run(state, kShareLink.substr(0, kShareLink.find('#')), url::parse);
}
BENCHMARK(BM_UrlParseShareLink);

void BM_ParseNoteRefShareLink(benchmark::State& state) {
  run(state, kShareLink, note_link::parse_note_ref);
}
BENCHMARK(BM_ParseNoteRefShareLink);

void BM_UrlParseInternationalHost(benchmark::State& state) {
  run(state, std::string("https://b\xC3\xBC\x63her.example/view/abc123"), url::parse);
}
BENCHMARK(BM_UrlParseInternationalHost);

// A path of `state.range(0)` bytes: the cost should grow linearly and the
// allocation count should not grow with it.
void BM_UrlParseLongPath(benchmark::State& state) {
  std::string input = "https://quorrel.app/view/";
  while (input.size() < static_cast<std::size_t>(state.range(0))) input += "seg ment/";
  run(state, input, url::parse);
}
BENCHMARK(BM_UrlParseLongPath)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();

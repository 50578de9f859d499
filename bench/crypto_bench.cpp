// Speed of note sealing: key derivation against libcrypto's PBKDF2, whole
// seal and open at three sizes, the cipher plus Base64 beyond key derivation,
// and the peak heap use of sealing.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include "core/base64.h"
#include "crypto/crypto.h"

namespace {

// Heap bytes in use and their high-water mark, counted by the global
// operator new below.
std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

const std::string kPassword = "Zx8-q_Lm3PwR7tYv0BnK2sDf";
const crypto::Salt kSalt{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const crypto::Nonce kNonce{1, 2, 3};

std::string content_of(std::int64_t size) {
  std::string content(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  return content;
}

void derive_with_libcrypto(crypto::Key& key) {
  PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()), kSalt.data(),
                    static_cast<int>(kSalt.size()), static_cast<int>(protocol::kKeyIterations),
                    EVP_sha256(), static_cast<int>(key.size()), key.data());
}

void BM_DeriveKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::derive_key(kPassword, kSalt));
}
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);

void BM_LibcryptoPbkdf2(benchmark::State& state) {
  crypto::Key key;
  for (auto _ : state) {
    derive_with_libcrypto(key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_LibcryptoPbkdf2)->Unit(benchmark::kMillisecond);

// Processor time of this thread in seconds: unlike the wall clock, it is not
// stretched by other work on a shared machine.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Both derivations alternately, timed in thread processor time; `ratio` is
// our time over libcrypto's.
void BM_DeriveKeyTimeRatio(benchmark::State& state) {
  double ours = 0;
  double theirs = 0;
  crypto::Key key;
  for (auto _ : state) {
    const double start = thread_seconds();
    benchmark::DoNotOptimize(crypto::derive_key(kPassword, kSalt));
    const double middle = thread_seconds();
    derive_with_libcrypto(key);
    benchmark::DoNotOptimize(key);
    ours += middle - start;
    theirs += thread_seconds() - middle;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours * 1e3 / iterations;
  state.counters["libcrypto_ms"] = theirs * 1e3 / iterations;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_DeriveKeyTimeRatio)->Unit(benchmark::kMillisecond)->Iterations(20);

// Whole seal_note, key derivation included. `extra_bytes` is the peak heap
// beyond the sealed bytes and the Base64 text: it stays small and constant
// when no further whole copy of the content is made.
void BM_SealNote(benchmark::State& state) {
  const std::string content = content_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::seal_note(content, kPassword));
  state.SetBytesProcessed(state.iterations() * state.range(0));

  const std::size_t before = heap_in_use.load();
  heap_peak.store(before);
  const auto note = crypto::seal_note(content, kPassword);
  const double peak = static_cast<double>(heap_peak.load() - before);
  const double sealed_size = static_cast<double>(content.size() + protocol::kTagBytes);
  const double text_size = static_cast<double>(note->encrypted_content.size());
  state.counters["extra_bytes"] = peak - sealed_size - text_size;
}
BENCHMARK(BM_SealNote)->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_OpenNote(benchmark::State& state) {
  const auto note = crypto::seal_note(content_of(state.range(0)), kPassword).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto::open_note(kPassword, note.encrypted_content, note.salt, note.nonce));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenNote)->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// Sealing beyond key derivation: the cipher and the Base64 text of its output.
void BM_SealWithoutKeyDerivation(benchmark::State& state) {
  const std::string content = content_of(state.range(0));
  const crypto::Key key = crypto::derive_key(kPassword, kSalt);
  for (auto _ : state) {
    const auto sealed = crypto::encrypt(content, key, kNonce);
    benchmark::DoNotOptimize(base64::encode(*sealed));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealWithoutKeyDerivation)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_Base64Encode(benchmark::State& state) {
  const std::string bytes = content_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(base64::encode(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64::encode(content_of(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base64::decode(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  const std::size_t in_use = heap_in_use += malloc_usable_size(block);
  std::size_t peak = heap_peak.load();
  while (in_use > peak && !heap_peak.compare_exchange_weak(peak, in_use)) {
  }
  return block;
}

// The replaced operator new above takes its blocks from malloc, so free is the
// matching release even though the compiler cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
  if (!block) return;
  heap_in_use -= malloc_usable_size(block);
  std::free(block);
}
#pragma GCC diagnostic pop

void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}

BENCHMARK_MAIN();

// Writing and reading a note record whose content is as large as the service
// accepts: the case where the cost per byte of both directions shows.
#include <benchmark/benchmark.h>

#include "models/models.h"

namespace {

models::NoteResponse big_note(std::size_t content_bytes) {
  models::NoteResponse note;
  note.id = "abc";
  note.encrypted_content.assign(content_bytes, 'Q');
  note.salt = "U0FMVA==";
  note.nonce = "Tk9OQ0U=";
  note.image_token = "tok";
  return note;
}

void BM_WriteNote(benchmark::State& state) {
  const auto note = big_note(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(models::write(note));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ReadNote(benchmark::State& state) {
  const std::string body = models::write(big_note(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto note = models::read<models::NoteResponse>(body);
    if (!note) state.SkipWithError(note.error().message.c_str());
    benchmark::DoNotOptimize(note);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_WriteNote)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNote)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

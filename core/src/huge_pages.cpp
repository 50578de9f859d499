#include "core/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace huge_pages {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Below this, splitting the mapping costs more than the faults it saves.
constexpr std::size_t kWorthwhile = 4 * kHugePage;

}  // namespace

void advise(void* data, std::size_t size) {
  if (size < kWorthwhile) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace huge_pages

#pragma once

#include <cstddef>

namespace huge_pages {

// Asks the kernel to back the whole 2 MiB pages inside a large buffer that is
// about to be written with huge pages: one page fault instead of 512 each.
// Only advice: small buffers are left alone and a refusal changes nothing.
void advise(void* data, std::size_t size);

}  // namespace huge_pages

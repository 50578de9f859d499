#pragma once

// A request body on its way in: counted in the memory budget as its bytes
// arrive (never by what its header declares), held to the size limit, and
// dropped when either says no, so that the refusal can be answered once
// the body has ended.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "exchange.h"
#include "memory_budget.h"

namespace server {

// Readies one buffer of the body's declared size, copied no further. Only
// the bytes that arrive are counted: pages never written to are not
// resident, and a client that declares much and sends nothing holds nothing.
void expect_body(Exchange& exchange, std::optional<std::uint64_t> declared_length);

// Takes `size` more bytes of the body; false when the connection is to be
// closed unanswered (a chunked body far past the size limit).
bool take_body(MemoryBudget& budget, std::size_t max_body, Exchange& exchange, const char* data,
               std::size_t size);

// Drops the body read so far, and gives back its memory.
void drop_body(MemoryBudget& budget, Exchange& exchange);

}  // namespace server

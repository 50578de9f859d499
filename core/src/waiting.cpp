/*
 * Keeps a flag for each thread that tells whether waiting is allowed; a Forbidden object clears it
 * while it lives.
 */
#include "core/waiting.h"

namespace waiting {

namespace {
thread_local bool allowed_here = true;
}  // namespace

Forbidden::Forbidden() : was_allowed_(allowed_here) {
  allowed_here = false;
}

Forbidden::~Forbidden() {
  // Restoring the saved value, not true, keeps an outer Forbidden in force when a nested one ends.
  allowed_here = was_allowed_;
}

bool allowed() {
  return allowed_here;
}

}  // namespace waiting

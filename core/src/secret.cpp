/*
 * Overwrites a string's whole buffer with zeros, then empties it.
 */
#include "core/secret.h"

#include <sodium.h>

void wipe(std::string& secret) {
  // Growing to capacity also covers bytes left behind by an earlier, longer value.
  secret.resize(secret.capacity());
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

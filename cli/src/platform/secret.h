#pragma once

#include <sodium.h>

#include <string>

// Overwrites every byte `secret` holds, spare capacity included, and empties it.
inline void wipe(std::string& secret) {
  secret.resize(secret.capacity());
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

#pragma once

#include <string>

// Overwrites every byte `secret` holds, spare capacity included, and empties it.
void wipe(std::string& secret);

// Wipes the string it names when it goes out of scope, on every way out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(secret_); }

 private:
  std::string& secret_;
};

#pragma once

#include <string>

// Overwrites every byte `secret` holds, spare capacity included, and empties it.
void wipe(std::string& secret);

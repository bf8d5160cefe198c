// The entry point every fuzz target defines and libFuzzer (or the replay
// driver) calls with one input.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#pragma once
// Bytes that no compressor can shrink, the same for the same seed so that failures repeat.
#include <cstddef>
#include <random>
#include <string>

namespace vexo::testing {

inline std::string noise(std::size_t size, unsigned seed = 2) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

}  // namespace vexo::testing

// Deterministic message-dump bodies shaped like the modules' dumps, shared by the
// benchmarks: ten records of about 600 bytes each, with nested "ms" objects holding
// identifiers, IP addresses, lists, numbers, literals and null.
#pragma once

#include <cstdint>
#include <string>

namespace vardok::bench {

// The body for seed; equal seeds give equal bodies (about 6 KB).
std::string MakeDumpBody(uint32_t seed);

}  // namespace vardok::bench

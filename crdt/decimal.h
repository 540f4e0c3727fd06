// The shortest decimal digits that read back as exactly a given double, and the two notations the
// engine prints them in. No floating-point to_chars in the WebAssembly C++ library, so the digits
// come from fmt's shortest round-trip formatting.
#pragma once

#include <string>

namespace crdt {

// x = (negative ? -1 : 1) × d.ddd… × 10^exponent, with `digits` the d's: no leading or trailing
// zeros, except "0" for zero (exponent 0).
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// x must be finite. Negative zero keeps its sign.
ShortestDecimal shortest_decimal(double x);

// Plain notation without exponent: 1e21 is a 1 and 21 zeros, 1e-7 is 0.0000001.
std::string plain_notation(const ShortestDecimal& d);
// First digit, "." and the other digits when there are any, "e", the exponent's sign (always)
// and its digits: 1e-7, 1.5e+300.
std::string scientific_notation(const ShortestDecimal& d);

}  // namespace crdt

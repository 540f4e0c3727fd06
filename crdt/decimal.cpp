/*
 * Takes fmt's shortest text for a double apart into sign, significant digits and a decimal
 * exponent, from which the two notation functions build their output without touching the double
 * again.
 */
#include "crdt/decimal.h"

#include <fmt/format.h>

#include <cassert>
#include <cmath>
#include <cstdlib>

namespace crdt {

ShortestDecimal shortest_decimal(double x) {
  assert(std::isfinite(x));
  // fmt picks fixed or exponent notation by itself; take either apart.
  std::string text = fmt::format("{}", x);
  ShortestDecimal d;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::string digits;
  int point = -1;  // digits before the decimal point
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      point = static_cast<int>(digits.size());
    } else {
      digits.push_back(text[i]);
    }
  }
  if (point < 0) point = static_cast<int>(digits.size());
  int exp10 = i < text.size() ? std::atoi(text.c_str() + i + 1) : 0;

  // 0.00123 gives digits "000123" with point 1 and lead 3, so "123" remains and the exponent is 1
  // - 3 - 1 = -3. For 1200 the trailing zeros go, leaving "12" with exponent 3.
  size_t lead = digits.find_first_not_of('0');
  // Zero has no significant digit to anchor an exponent.
  if (lead == std::string::npos) {
    d.digits.assign(1, '0');
    d.exponent = 0;
    return d;
  }
  size_t trail = digits.find_last_not_of('0');
  d.digits = digits.substr(lead, trail - lead + 1);
  d.exponent = point - static_cast<int>(lead) - 1 + exp10;
  return d;
}

std::string plain_notation(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  const std::string& g = d.digits;
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += g;
    return out;
  }
  // Digits before the point: "125" with exponent 1 has 2 and prints 12.5, while "12" with exponent
  // 3 has 4 and is padded to 1200.
  size_t whole = static_cast<size_t>(d.exponent) + 1;
  if (g.size() <= whole) {
    out += g;
    out.append(whole - g.size(), '0');
  } else {
    out.append(g, 0, whole);
    out += '.';
    out.append(g, whole, std::string::npos);
  }
  return out;
}

std::string scientific_notation(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  // Needs at least one digit, which shortest_decimal always supplies.
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1, std::string::npos);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
  return out;
}

}  // namespace crdt

// Decimal numbers, as the proxy reads them from heads, the command line and
// the configuration. readDigits() is the one reader of the digits; each
// caller keeps the form it accepts around them (blanks, a sign, what may
// follow), since those differ from one place to another.
#ifndef SHOAL_NUMBER_H
#define SHOAL_NUMBER_H

#include <cstddef>
#include <cstdint>
#include <string>

// Reads the decimal digits of __text from __pos on, up to the first other
// character or the end, and leaves __pos behind them. True with the number
// they make in __value; false, __value untouched, when there is no digit at
// __pos (__pos then stays) or when the number is larger than __max (its
// digits are passed over all the same).
bool readDigits(const std::string& __text, size_t& __pos, uint64_t __max, uint64_t& __value);

#endif

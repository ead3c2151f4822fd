#pragma once
// The number texts of messages, reports and files. Every real number the system
// prints goes through one of these forms:
//   plain      shortest round-trip digits, always positional, no ".0" (1, 0.5, 1e21 as
//              "1" and 21 zeros, -0 for negative zero)
//   record     shortest digits with at least one fractional digit (1.0), scientific
//              ("1e16", "1.5e-7") when |x| >= 1e16 or 0 < |x| < 1e-4
//   fixed      N decimals, correctly rounded (ties to even on the exact binary value)
//   exponent   one digit, point, N digits, "e", exponent without "+" or leading
//              zeros ("1.000000e9", "-5.000000e-1"); without N the shortest digits
//   significant  rounded to N significant digits, trailing zeros dropped, positional
//              for 1e-4 <= |x| < 1e6 and in the exponent form otherwise (0.0033,
//              2.8e-7, 4195, 1.5e12): a length or a count of any size in a message
//   with_unit  N significant digits before a unit with the SI prefix (f to T) that puts
//              them between 1 and 1000 ("5 ps", "12.5 GHz", "1 kHz", "0 s")
// All forms write NaN as "NaN" and infinities as "inf" and "-inf".
#include <string>
#include <string_view>

namespace quellon::text {

std::string plain(double x);
std::string record(double x);
std::string fixed(double x, int decimals);
std::string exponent(double x, int decimals);
std::string exponent(double x);
std::string significant(double x, int digits);
std::string with_unit(double x, std::string_view unit, int digits);

// The same forms appended to an existing buffer (hot writers avoid temporaries).
void append_plain(std::string& out, double x);
void append_record(std::string& out, double x);

// The shortest round-trip digits of a finite non-zero x: how many, and the decimal
// exponent of the last (0.5: 1 digit, exponent -1; 120: 2 and 1; 1.25e-1: 3 and -3);
// no digits for zero and for what is not finite.
struct DigitSpan {
  int count = 0;
  int last_exponent = 0;
};
DigitSpan shortest_digit_span(double x);

// `text` in double quotes, with quotes, backslashes and control characters escaped
// ("\"", "\\", "\n", "\r", "\t", "\0", other controls as "\u{1b}").
std::string quoted(std::string_view text);

}  // namespace quellon::text

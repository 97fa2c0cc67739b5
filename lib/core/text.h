#pragma once
// Texts in the forms users and the API see: quoted strings, compact durations,
// bracketed lists, and the number syntaxes the options accept.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/time.h"

namespace tq::core {

// A double-quoted text with escapes (%q): printable characters as they are,
// \n \t and friends, \xNN for other control bytes and invalid UTF-8.
std::string Quote(std::string_view text);

// A text from outside (the network, another user) made safe to show to
// people: control characters (C0, DEL and the C1 range), which a terminal
// would act on and which could forge lines of their own, are escaped as
// Quote escapes them (\n, \r, \t, \x1b, \u009b, \xNN for invalid UTF-8);
// the rest, quotes and backslashes included, stays as it is. The ASCII
// characters in `keep` pass unchanged.
// Example: Printable("502 \x1b[2JBad") == "502 \\x1b[2JBad";
//          Printable("a\nb\x07", "\n") == "a\nb\\x07".
std::string Printable(std::string_view text, std::string_view keep = "");

// The compact duration form: 0s, 500ms, 1.5µs, 15s, 1m0s, 1h2m3.5s.
std::string DurationText(Duration d);

// Elements in square brackets separated by spaces: [a b c].
std::string ListText(const std::vector<std::string>& items);
// Each element quoted: ["a" "b"].
std::string QuotedListText(const std::vector<std::string>& items);
// map[k1:v1 k2:v2], keys in ascending order.
std::string MapText(const std::map<std::string, std::string>& items);

// Shortest text that reads back as the same double; exponent form when the
// decimal exponent is below -4 or at least 6 (1e+06, 1e-05), else plain (0.5).
std::string FloatText(double value);

// Number and duration syntaxes. Errors carry the fixed texts below.
extern const Error ErrParse;  // "parse error"
extern const Error ErrRange;  // "value out of range"

// Optional sign, decimal digits or a 0x/0o/0b/0 base prefix, single "_"
// between digits; the result must fit in `bits` bits.
Result<std::int64_t> ParseInt(std::string_view text, int bits = 64);
Result<std::uint64_t> ParseUint(std::string_view text, int bits = 64);
// Decimal or exponent notation, hexadecimal with a p exponent, inf, nan.
Result<double> ParseFloat(std::string_view text);
// 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);
// One or more numbers with optional fractions, each with a unit
// (ns us µs ms s m h), an optional leading sign; "0" alone.
Result<Duration> ParseDuration(std::string_view text);

// Splits at every `sep`; an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view text, char sep);
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// A-Z to a-z; every other byte (UTF-8 included) as it is.
char AsciiLower(char c);
std::string AsciiLower(std::string_view text);

// Space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// `text` without the leading and trailing bytes found in `chars`.
std::string_view Trim(std::string_view text, std::string_view chars = kAsciiSpace);
// `text` without the trailing bytes found in `chars`.
std::string_view TrimRight(std::string_view text, std::string_view chars = kAsciiSpace);

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes);
// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);
// The bytes of pairs of hexadecimal digits of either case; ErrParse for an
// odd length or a byte that is not a digit.
Result<std::string> HexDecode(std::string_view hex);

}  // namespace tq::core

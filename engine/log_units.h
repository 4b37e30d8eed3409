// The factors between the decimal logarithms of the client and the report and
// the natural logarithms the engine works in.
#pragma once

namespace kvorn {

// Decimal to natural logarithms: 2.302585092994, these 13 significant digits
// and no more (not the 16 of ln 10 = 2.302585092994046), so that every fit
// reproduces the same working constants.
inline constexpr double kLn10 = 2.302585092994;
// Natural to decimal logarithms, log10(e); kLn10 * kLog10e is 1 to within the
// rounding of a double.
inline constexpr double kLog10e = 0.4342944819032604;

}  // namespace kvorn

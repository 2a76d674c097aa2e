// Numbers with a fixed count of decimals, as the program writes them into its
// files and log lines: always with a point, whatever the user's locale (GTK
// takes LC_NUMERIC from the environment at start, and printf-like calls would
// then write "3,7").
#pragma once

#include <string>

namespace murenta {

// Any thread; never blocks. `value` with exactly `decimals` digits (0 to 30)
// after a point: the exact binary value rounded to the nearest such number,
// an exact tie to the even digit (0.25 gives "0.2", 0.75 gives "0.8", 60
// gives "60.0"). Not-finite values give "inf", "-inf" or "nan".
std::string decimal_text(double value, int decimals);

}  // namespace murenta

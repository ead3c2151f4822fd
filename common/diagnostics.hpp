#pragma once
// The standard-error lines of every component (set-up reports, progress, solver and
// kernel log lines, notes on environment values) go out through here, so that one
// setting silences them all: QUELLON_LOG=off. The report of a panic does not.
#include <string_view>

namespace quellon::diagnostics {

// Whether a QUELLON_LOG value silences the lines: "off", "none", "disabled" or "0",
// in any letter case, blanks around it ignored. Anything else leaves them on.
bool silences(std::string_view value);

// Whether QUELLON_LOG silences the lines now; read at every call, so that a program
// may change it between runs.
bool silenced();

// Writes `text` (whole lines with their line breaks) to standard error and flushes
// it, unless silenced.
void write(std::string_view text);

}  // namespace quellon::diagnostics

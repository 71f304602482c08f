// Strict mode: a scheduled job cannot read warnings, so with RELJOIN_STRICT
// set it may have a relation file that gives any warning refused as an
// unreadable one, instead of publishing what a mistake in it made of the
// result. The command line stays as it is.
#pragma once

#include <string>

#include "diagnostics/diagnostics.h"

// Whether RELJOIN_STRICT is set to anything but "" or "0".
bool StrictMode();

// The warning for a setting that is neither "1" nor "0" nor empty (strict
// mode is on then, as for any value but those two); empty when none.
std::string StrictSettingWarning();

// Whether strict mode refuses a relation file that gave these diagnostics.
bool StrictModeRefuses(const Diagnostics& diagnostics);

// The line that tells why the file was refused (after "reljoin: FILE: ").
std::string StrictRefusal(const Diagnostics& diagnostics);

/*
 * Turns an environment setting into the decision to refuse a relation file that gave warnings, and
 * words the messages about it.
 */
#include "app/strict_mode.h"

#include <cstdlib>
#include <string_view>

bool StrictMode() {
  const char* setting = std::getenv("RELJOIN_STRICT");
  return setting != nullptr && std::string_view(setting) != "" && std::string_view(setting) != "0";
}

std::string StrictSettingWarning() {
  const char* setting = std::getenv("RELJOIN_STRICT");
  if (setting == nullptr) return {};
  const std::string_view value(setting);
  // Other values, such as "yes" or "00", also turn StrictMode on, but they are reported.
  if (value.empty() || value == "0" || value == "1") return {};
  return "RELJOIN_STRICT is " + Quoted(value) +
         ": neither 1 nor 0, so strict mode is on, as for any value but empty or 0";
}

// With no warnings the setting is not even read.
bool StrictModeRefuses(const Diagnostics& diagnostics) { return diagnostics.Warnings() > 0 && StrictMode(); }

std::string StrictRefusal(const Diagnostics& diagnostics) {
  const std::size_t n = diagnostics.Warnings();
  return "strict mode (RELJOIN_STRICT) refused the file for its " +
         (n == 1 ? std::string("warning") : std::to_string(n) + " warnings");
}

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Time/Date.h"

// The internet date-time form of ISO 8601 (RFC 3339), as the platform's ISO-8601 formatter
// reads and writes it: "2026-12-15T08:00:00Z", "2026-12-15T08:00:00.123Z",
// "2026-12-15T16:00:00+08:00".
namespace vorli::platform::time {

enum class FractionalSeconds { without, with };

// Reads "YYYY-MM-DDTHH:MM:SS[.f…](Z|±HH:MM)" — the letter T and Z in upper case, every field
// with its exact digit count and within its calendar range (no leap second), the time-zone
// designator required. Like the platform's formatter, the form is fixed by the option: with
// fractional seconds the text must carry at least one fraction digit, without them it must
// carry none. Anything else gives no value.
std::optional<Date> parseInternetDateTime(std::string_view text, FractionalSeconds fractional);

// Writes the instant in UTC with "Z"; with fractional seconds, to the nearest millisecond in
// three digits, without them, the whole seconds (the fraction dropped toward the past).
std::string formatInternetDateTime(Date date, FractionalSeconds fractional);

}  // namespace vorli::platform::time

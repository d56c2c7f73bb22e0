// The wall-clock time as ISO 8601 UTC, for the session records that keep the
// runs in a journal or trace apart.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace utc {

// Now, to the millisecond: "2025-01-31T12:00:00.250Z".
inline std::string Now() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{now - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

}  // namespace utc

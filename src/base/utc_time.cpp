/*
 * Formats seconds since the Unix epoch as a UTC date and time such as 1970-01-02T00:00:00Z, using
 * integer calendar arithmetic only.
 */
#include "base/utc_time.hpp"

namespace talvenmar {

std::string rfc3339_utc(std::uint64_t seconds) {
  // Days to a civil date in the proleptic Gregorian calendar (the algorithm
  // of "days_from_civil" run backwards, over 400-year eras).
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t second_of_day = seconds % 86400;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. Shifting to a March-based year
  // puts the leap day last, and 146097 is the number of days in one 400-year era.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t day_of_era = z - era * 146097;
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t mp = (5 * day_of_year + 2) / 153;
  const std::uint64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year, because the computed year starts in March.
  const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  const auto two = [](std::uint64_t n) {
    return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
  };
  std::string year_text = std::to_string(year);
  // Years below 1000 are padded to four digits, so year 5 becomes "0005".
  if (year_text.size() < 4) year_text.insert(0, 4 - year_text.size(), '0');
  return year_text + "-" + two(month) + "-" + two(day) + "T" + two(second_of_day / 3600) + ":" +
         two(second_of_day / 60 % 60) + ":" + two(second_of_day % 60) + "Z";
}

}  // namespace talvenmar

// RFC 3339 date-times ("2024-05-01T18:00:00-03:00"), as update manifests date their releases.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrune::app::update {

struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0;  // east of UTC; "Z" and "-00:00" are 0

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The whole text as RFC 3339's date-time: full-date "T" full-time, with "t", "z" accepted for
// "T" and "Z", one to nine fraction digits, and a second of 60 (a leap second). The error
// names the first faulty component, e.g. "the 'month' component could not be parsed".
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

// The instant a parsed date-time names, to the millisecond (a leap second counts as the first
// second of the next day).
std::chrono::sys_time<std::chrono::milliseconds> utc_instant(const DateTime& date);

}  // namespace kestrune::app::update

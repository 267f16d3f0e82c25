/*
 * Parses a date-time text into its fields and turns those fields into a UTC instant. parse_rfc3339
 * walks the text once through a Reader, which holds the position and the first error, so the error
 * is tested again only where a step depends on earlier reads. Checks that span several components,
 * such as the day against its month, follow the reads they need. utc_instant does no checking of
 * its own and expects fields that parse_rfc3339 accepted.
 */
#include "app/update/rfc3339.hpp"

#include <optional>

namespace kestrune::app::update {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, since it indexes the table; the caller tests for an error first.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Reads the text left to right and keeps the first fault; once failed, every step is a no-op,
// so the parser below reads as the grammar without an early return after each step.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Exactly `count` digits, then checked against [low, high].
    int number(int count, std::string_view component, int low, int high) {
        int value = 0;
        for (int i = 0; i < count && !error_; ++i) {
            if (at_end() || !is_digit(peek())) {
                fail("the '" + std::string(component) + "' component could not be parsed");
            } else {
                value = value * 10 + (text_[position_++] - '0');
            }
        }
        // A failed read leaves `value` partial, so its range is not judged; what is returned then
        // means nothing and the error decides.
        if (!error_ && (value < low || value > high)) out_of_range(component);
        return value;
    }

    void literal(std::string_view accepted, std::string_view what) {
        if (error_) return;
        if (at_end() || accepted.find(peek()) == std::string_view::npos) {
            fail("a character literal (" + std::string(what) + ") was not found");
        } else {
            ++position_;
        }
    }

    // Skips one of `accepted` when it is next; tells whether it did.
    bool optional(std::string_view accepted) {
        if (error_ || at_end() || accepted.find(peek()) == std::string_view::npos) return false;
        ++position_;
        return true;
    }

    bool next_is_digit() const { return !error_ && !at_end() && is_digit(peek()); }
    // Checks neither the end nor the character: the caller must have seen next_is_digit return
    // true.
    char take() { return text_[position_++]; }
    bool at_end() const { return position_ >= text_.size(); }
    char peek() const { return text_[position_]; }

    void out_of_range(std::string_view component) {
        fail("the '" + std::string(component) + "' component is out of range");
    }
    void fail(std::string message) {
        if (!error_) error_ = std::move(message);
    }
    const std::optional<std::string>& error() const { return error_; }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
    std::optional<std::string> error_;
};

}  // namespace

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
    Reader reader(text);
    DateTime result;
    result.year = reader.number(4, "year", 0, 9999);
    reader.literal("-", "-");
    result.month = reader.number(2, "month", 1, 12);
    reader.literal("-", "-");
    result.day = reader.number(2, "day", 1, 31);
    // The error test comes first because a month of 0 or 13 would index outside the table.
    // February 30 passes the 1 to 31 check above and fails here.
    if (!reader.error() && result.day > days_in_month(result.year, result.month)) {
        reader.out_of_range("day");
    }
    reader.literal("Tt", "T");
    result.hour = reader.number(2, "hour", 0, 23);
    reader.literal(":", ":");
    result.minute = reader.number(2, "minute", 0, 59);
    reader.literal(":", ":");
    result.second = reader.number(2, "second", 0, 60);

    if (reader.optional(".")) {
        int count = 0;
        std::uint32_t fraction = 0;
        while (reader.next_is_digit()) {
            // Nine digits at most, so `fraction` stays at or below 999999999 and fits 32 bits.
            if (count == 9) {
                reader.out_of_range("subsecond");
                break;
            }
            fraction = fraction * 10 + static_cast<std::uint32_t>(reader.take() - '0');
            ++count;
        }
        if (count == 0) reader.fail("the 'subsecond' component could not be parsed");
        // Scales to nanoseconds: ".5" gives 5 after one digit, and eight multiplications make it
        // 500000000.
        for (int i = count; i < 9; ++i)
            fraction *= 10;
        result.nanosecond = fraction;
    }

    if (!reader.optional("Zz")) {
        // The sign is looked at before literal() consumes it; "-03:00" gives -180.
        const bool west = !reader.error() && !reader.at_end() && reader.peek() == '-';
        reader.literal("+-", "offset sign");
        const int hours = reader.number(2, "offset hour", 0, 23);
        reader.literal(":", ":");
        const int minutes = reader.number(2, "offset minute", 0, 59);
        result.offset_minutes = (west ? -1 : 1) * (hours * 60 + minutes);
    }
    if (!reader.error() && !reader.at_end()) reader.fail("unexpected trailing characters");
    // A leap second can only end a UTC day.
    if (!reader.error() && result.second == 60) {
        // Local time less the offset, wrapped into one day because it can be negative:
        // 05:29:60+05:30 gives 329 - 330 = -1, which becomes 1439, or 23:59 UTC.
        const int utc_minute =
            ((result.hour * 60 + result.minute - result.offset_minutes) % 1440 + 1440) % 1440;
        if (utc_minute != 23 * 60 + 59) reader.out_of_range("second");
    }
    if (reader.error()) return std::unexpected(*reader.error());
    return result;
}

std::chrono::sys_time<std::chrono::milliseconds> utc_instant(const DateTime& date) {
    using namespace std::chrono;
    const sys_days day = year(date.year) / month(static_cast<unsigned>(date.month)) /
                         static_cast<unsigned>(date.day);
    // Subtracting the offset gives UTC: 18:00 at -180 adds 180 minutes and becomes 21:00. The
    // fraction is truncated to milliseconds.
    return day + hours(date.hour) + minutes(date.minute - date.offset_minutes) +
           seconds(date.second) + duration_cast<milliseconds>(nanoseconds(date.nanosecond));
}

}  // namespace kestrune::app::update

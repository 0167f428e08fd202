/*
 * Converts between HTTP date text and Unix seconds with integer arithmetic alone, so neither
 * locale nor time zone plays a part. Parsing splits the text at blanks, picks a layout by word
 * count and punctuation, and hands the fields to make_time, which checks the date by turning it
 * into a day number and back. Formatting uses the same day-to-date conversion. Text that fits no
 * layout gives nullopt, and the weekday's name has no effect on the result.
 */
#include "http/date.hpp"

#include "util/numbers.hpp"
#include "util/text.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace movanith::http {

namespace {

constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> day_names = {"Thu", "Fri", "Sat", "Sun",
                                                       "Mon", "Tue", "Wed"}; // 1970-01-01 first

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2 ? 1 : 0;
    // Rounds down for negative years as well: -1 gives (-1 - 399) / 400 = -1, where plain division
    // would give 0. This keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11; (153 * month + 2) / 5 is the number of days
    // before that month. For 6 November the month is 8, so 245 + 6 - 1 = 250.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 1 March of year 0 and 1970-01-01. 6
    // November 1994 gives 4 * 146097 + 144155 - 719468 = 9075.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(std::int64_t z) {
    // Undoes days_from_civil step by step and must keep the same March-based constants. Day 9075
    // becomes 728543, which is era 4 and day 144155 within it.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365: (144155 - 98 + 3 - 0) / 365 = 394, hence
    // 1994. Without this the last days of long spans would land in the wrong year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2 ? 1 : 0), m, d};
}

std::optional<unsigned> month_index(std::string_view name) {
    for (std::size_t i = 0; i < month_names.size(); ++i) {
        // The match is case-sensitive: "Nov" is found, "NOV" is not.
        if (name == month_names[i]) {
            return static_cast<unsigned>(i + 1);
        }
    }
    return std::nullopt;
}

std::optional<unsigned> fixed_number(std::string_view text, std::size_t digits) {
    // The exact length rules out signs and padding, and the callers' widths of at most 4 digits
    // keep value from overflowing.
    if (text.size() != digits) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// "hh:mm:ss" → seconds of the day.
std::optional<std::int64_t> read_clock(std::string_view text) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') {
        return std::nullopt;
    }
    auto h = fixed_number(text.substr(0, 2), 2);
    auto m = fixed_number(text.substr(3, 2), 2);
    auto s = fixed_number(text.substr(6, 2), 2);
    // Second 60 is let through for leap seconds. 23:59:60 yields 86400, the same instant as
    // midnight of the next day.
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*h) * 3600 + *m * 60 + *s;
}

std::optional<std::int64_t> make_time(std::int64_t year, unsigned month, unsigned day,
                                      std::int64_t clock) {
    // Comes before the conversion because its unsigned arithmetic and month formula hold only for
    // a real month and a day of at least 1.
    if (month < 1 || month > 12 || day < 1 || day > 31) {
        return std::nullopt;
    }
    const std::int64_t days = days_from_civil(year, month, day);
    // Reject dates like 31 Feb, which would otherwise roll over.
    const Civil back = civil_from_days(days);
    // 31 February 1994 comes back as 3 March, so the fields differ and the date is refused.
    if (back.year != year || back.month != month || back.day != day) {
        return std::nullopt;
    }
    return days * 86400 + clock;
}

std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') {
            ++i;
        }
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ') {
            ++i;
        }
        // Runs of blanks and trailing blanks yield no empty words, so the word counts in
        // parse_http_date stay reliable. The views point into the caller's text.
        if (i > start) {
            words.push_back(text.substr(start, i - start));
        }
    }
    return words;
}

std::string two_digits(unsigned value) {
    std::string text(2, '0');
    // Keeps the last two digits, so values must be below 100.
    text[0] = static_cast<char>('0' + value / 10 % 10);
    text[1] = static_cast<char>('0' + value % 10);
    return text;
}

} // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    text = util::trim(text, util::Blanks::SpaceTab);
    const auto words = split_blanks(text);
    if (words.size() == 6 && words[0].size() == 4 && words[0][3] == ',' && words[5] == "GMT") {
        // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
        auto day = fixed_number(words[1], 2);
        auto month = month_index(words[2]);
        auto year = fixed_number(words[3], 4);
        auto clock = read_clock(words[4]);
        if (!day || !month || !year || !clock) {
            return std::nullopt;
        }
        return make_time(*year, *month, *day, *clock);
    }
    if (words.size() == 4 && !words[0].empty() && words[0].back() == ',' && words[3] == "GMT") {
        // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
        std::string_view date = words[1];
        // The length is checked first so that the indexing and the cuts at 0, 3 and 7 stay inside
        // the word.
        if (date.size() != 9 || date[2] != '-' || date[6] != '-') {
            return std::nullopt;
        }
        auto day = fixed_number(date.substr(0, 2), 2);
        auto month = month_index(date.substr(3, 3));
        auto year = fixed_number(date.substr(7, 2), 2);
        auto clock = read_clock(words[2]);
        if (!day || !month || !year || !clock) {
            return std::nullopt;
        }
        // Two-digit years: 70-99 are the 1900s, the rest the 2000s.
        const std::int64_t full_year = *year >= 70 ? 1900 + *year : 2000 + *year;
        return make_time(full_year, *month, *day, *clock);
    }
    if (words.size() == 5) {
        // asctime: Sun Nov  6 08:49:37 1994
        auto month = month_index(words[1]);
        std::optional<unsigned> day;
        // asctime pads a one-digit day with a blank, which the splitting has already swallowed, so
        // "6" and "16" are both accepted here.
        if (words[2].size() == 1) {
            day = fixed_number(words[2], 1);
        } else {
            day = fixed_number(words[2], 2);
        }
        auto clock = read_clock(words[3]);
        auto year = fixed_number(words[4], 4);
        if (!day || !month || !year || !clock) {
            return std::nullopt;
        }
        return make_time(*year, *month, *day, *clock);
    }
    return std::nullopt;
}

std::string format_http_date(std::int64_t unix_seconds) {
    std::int64_t days = unix_seconds / 86400;
    std::int64_t rest = unix_seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a step back: -1 becomes day -1
    // with 86399 seconds left, that is 23:59:59 on 31 December 1969.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    const Civil civil = civil_from_days(days);
    // The second modulo keeps the index from going negative: day -1 gives 6, "Wed", and day 9075
    // gives 3, "Sun".
    const std::int64_t weekday = ((days % 7) + 7) % 7;
    std::string text;
    text.reserve(29);
    text.append(day_names[static_cast<std::size_t>(weekday)]).append(", ");
    text.append(two_digits(civil.day)).append(" ");
    text.append(month_names[civil.month - 1]).append(" ");
    std::string year = util::format_int(civil.year);
    // The format wants four digits, so year 794 is written as 0794.
    while (year.size() < 4) {
        year.insert(year.begin(), '0');
    }
    text.append(year).append(" ");
    text.append(two_digits(static_cast<unsigned>(rest / 3600))).append(":");
    text.append(two_digits(static_cast<unsigned>(rest / 60 % 60))).append(":");
    text.append(two_digits(static_cast<unsigned>(rest % 60))).append(" GMT");
    return text;
}

} // namespace movanith::http

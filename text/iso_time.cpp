/*
 * Converts between milliseconds since 1970 and ISO 8601 text in integer arithmetic. Writing splits
 * a time into a day number and the milliseconds within that day, turns the day into a date and
 * prints fields of fixed width. Reading moves one shared position through the text, checks the
 * ranges, then adds day, time and offset together. The two calendar functions count a year from
 * March, so that a leap day is its last day.
 */
#include "text/iso_time.h"

namespace {

const int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar
// (H. Hinnant's days_from_civil), exact for every year we accept.
int64_t DaysFromCivil(int64_t year, int month, int day) {
    // January and February count as months 10 and 11 of the year before.
    year -= month <= 2;
    // Division cuts toward zero; the -399 makes it a floor, so year -1 falls in era -1 and
    // yearOfEra stays within 0..399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March,
    // 155 / 5 = 31 for April.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of DaysFromCivil, with the same eras of 146097 days (400 years) and the same shift
// to 0000-03-01.
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing, so a leap day stays in its own year: day 1460 gives
    // (1460 - 1) / 365 = 3, not 4.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    *month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    *year = yearOfEra + era * 400 + (*month <= 2);
}

int IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// `count` ASCII digits at text[*at] as a number; 0 when any is not a digit.
int ReadDigits(const std::string& text, size_t* at, size_t count, int* value) {
    // `*at` never passes the size, so this subtraction cannot wrap.
    if (text.size() - *at < count) return 0;
    int result = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[*at + i];
        if (c < '0' || c > '9') return 0;
        result = result * 10 + (c - '0');
    }
    *at += count;
    *value = result;
    return 1;
}

int ReadChar(const std::string& text, size_t* at, char wanted) {
    if (*at >= text.size() || text[*at] != wanted) return 0;
    ++*at;
    return 1;
}

// Writes `count` digits of `value` at `out`; the place after them.
char* PutDigits(char* out, int64_t value, int count) {
    // Filled from the right, which pads with zeros: 7 in two places is "07". `value` must not be
    // negative, as its remainders would be too.
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + count;
}

}  // namespace

size_t WriteIsoTime(int64_t ms, char* out) {
    // Floor division, so a time before 1970 lands in the right day.
    int64_t days = ms / kMsPerDay;
    int64_t rest = ms % kMsPerDay;
    // For -1 ms the rest becomes 86399999 and the day -1: 1969-12-31T23:59:59.999Z.
    if (rest < 0) {
        rest += kMsPerDay;
        --days;
    }
    int64_t year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days, &year, &month, &day);
    // Tested before the first write, so `out` is untouched when the result is 0.
    if (year < 1 || year > 9999) return 0;
    char* at = PutDigits(out, year, 4);
    *at++ = '-';
    at = PutDigits(at, month, 2);
    *at++ = '-';
    at = PutDigits(at, day, 2);
    *at++ = 'T';
    at = PutDigits(at, rest / 3600000, 2);
    *at++ = ':';
    at = PutDigits(at, rest / 60000 % 60, 2);
    *at++ = ':';
    at = PutDigits(at, rest / 1000 % 60, 2);
    *at++ = '.';
    at = PutDigits(at, rest % 1000, 3);
    *at++ = 'Z';
    return static_cast<size_t>(at - out);
}

std::string FormatIsoTime(int64_t ms) {
    char text[kIsoTimeLength];
    return std::string(text, WriteIsoTime(ms, text));
}

int ParseIsoTime(const std::string& text, int64_t* ms, int* dateOnly) {
    size_t at = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    if (!ReadDigits(text, &at, 4, &year) || !ReadChar(text, &at, '-') || !ReadDigits(text, &at, 2, &month) ||
        !ReadChar(text, &at, '-') || !ReadDigits(text, &at, 2, &day))
        return 0;
    // The month must be tested before DaysInMonth, which uses it as an index.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return 0;
    const int64_t dayStart = DaysFromCivil(year, month, day) * kMsPerDay;
    if (at == text.size()) {
        *ms = dayStart;
        if (dateOnly) *dateOnly = 1;
        return 1;
    }

    int hour = 0;
    int minute = 0;
    int second = 0;
    int millis = 0;
    if (!ReadChar(text, &at, 'T') || !ReadDigits(text, &at, 2, &hour) || !ReadChar(text, &at, ':') ||
        !ReadDigits(text, &at, 2, &minute))
        return 0;
    if (ReadChar(text, &at, ':')) {
        if (!ReadDigits(text, &at, 2, &second)) return 0;
        if (ReadChar(text, &at, '.')) {
            // The first digit counts hundreds of milliseconds, so ".5" is 500 and ".05" is 50.
            int scale = 100;
            size_t digits = 0;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                // A fourth digit is refused, not rounded or dropped.
                if (++digits > 3) return 0;
                millis += (text[at] - '0') * scale;
                scale /= 10;
                ++at;
            }
            if (digits == 0) return 0;
        }
    }
    if (hour > 23 || minute > 59 || second > 59) return 0;

    int64_t offsetMs = 0;
    if (!ReadChar(text, &at, 'Z')) {
        int sign = 0;
        if (ReadChar(text, &at, '+'))
            sign = 1;
        else if (ReadChar(text, &at, '-'))
            sign = -1;
        else
            return 0;
        int offsetHours = 0;
        int offsetMinutes = 0;
        if (!ReadDigits(text, &at, 2, &offsetHours) || !ReadChar(text, &at, ':') ||
            !ReadDigits(text, &at, 2, &offsetMinutes))
            return 0;
        if (offsetHours > 23 || offsetMinutes > 59) return 0;
        offsetMs = sign * (offsetHours * 3600000LL + offsetMinutes * 60000LL);
    }
    // Tested before `ms` is set, so trailing characters leave it alone.
    if (at != text.size()) return 0;
    // A local time ahead of UTC by the offset: UTC is the local time minus it.
    *ms = dayStart + hour * 3600000LL + minute * 60000LL + second * 1000LL + millis - offsetMs;
    if (dateOnly) *dateOnly = 0;
    return 1;
}

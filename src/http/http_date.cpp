/*
 * Converts between whole-second UTC times and the date text of HTTP headers. Writing clamps the
 * time to the years 0 to 9999 and fills a fixed 29-character template. Reading tries three layouts
 * in turn, each with a fresh cursor over the same text, and collects raw numbers that are checked
 * as a calendar date and time of day only once a layout has matched to its end. The name tables
 * serve both directions, so their order matters: position is the weekday or month number, counted
 * from 0.
 */
#include "http/http_date.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace vexo::http {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every step fails softly so a parse is a chain of ands.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool literal(std::string_view word) {
    if (text_.substr(0, word.size()) != word) return false;
    text_.remove_prefix(word.size());
    return true;
  }
  // Exactly `digits` decimal digits, or between 1 and `digits` when `exact` is false.
  bool number(int digits, bool exact, int& out) {
    // Takes at most `digits` characters, so a longer run leaves its tail for the next step to
    // refuse. On failure the cursor stays put, but `out` has been overwritten.
    int n = 0;
    out = 0;
    while (n < digits && n < int(text_.size()) && text_[n] >= '0' && text_[n] <= '9') {
      out = out * 10 + (text_[n] - '0');
      ++n;
    }
    if (n == 0 || (exact && n != digits)) return false;
    text_.remove_prefix(n);
    return true;
  }
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    // Case is ignored here, unlike in literal(). No name in a table is a prefix of another, so the
    // first match is the only one.
    for (std::size_t i = 0; i < N; ++i) {
      if (core::equalsIgnoringCase(text_.substr(0, names[i].size()), names[i])) {
        text_.remove_prefix(names[i].size());
        index = int(i);
        return true;
      }
    }
    return false;
  }
  bool skipSpace() {
    if (text_.empty() || text_.front() != ' ') return false;
    text_.remove_prefix(1);
    return true;
  }
  bool atEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// The layout has exactly four year digits, which sets both ends of this range.
constexpr Seconds kFirstHttpDate = sys_days{year{0} / January / 1};
constexpr Seconds kLastHttpDate =
    sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59};

// Numbers as read, not yet range-checked; `month` is an index from 0 (Jan) to 11 (Dec).
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool clock(Reader& in, Fields& f) {
  return in.number(2, true, f.hour) && in.literal(":") && in.number(2, true, f.minute) &&
         in.literal(":") && in.number(2, true, f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT". The weekday must be a known name but is not compared with the
// date.
bool imfFixdate(std::string_view text, Fields& f) {
  Reader in(text);
  int weekday = 0;
  return in.name(kShortDays, weekday) && in.literal(", ") && in.number(2, true, f.day) &&
         in.skipSpace() && in.name(kMonths, f.month) && in.skipSpace() &&
         in.number(4, true, f.year) && in.skipSpace() && clock(in, f) && in.literal(" GMT") &&
         in.atEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT": 94 becomes 1994, while 68 becomes 2068.
bool rfc850(std::string_view text, Fields& f) {
  Reader in(text);
  int weekday = 0;
  if (!(in.name(kLongDays, weekday) && in.literal(", ") && in.number(2, true, f.day) &&
        in.literal("-") && in.name(kMonths, f.month) && in.literal("-") &&
        in.number(2, true, f.year) && in.skipSpace() && clock(in, f) && in.literal(" GMT") &&
        in.atEnd()))
    return false;
  // Two-digit years: 69..99 are the 1900s, as the usual date libraries read them.
  f.year += f.year >= 69 ? 1900 : 2000;
  return true;
}

// "Sun Nov  6 08:49:37 1994", with the year last and no zone; the result is taken as UTC like the
// others.
bool asctime(std::string_view text, Fields& f) {
  Reader in(text);
  int weekday = 0;
  if (!(in.name(kShortDays, weekday) && in.skipSpace() && in.name(kMonths, f.month) &&
        in.skipSpace()))
    return false;
  in.skipSpace();  // the day is padded with a blank below 10
  return in.number(2, false, f.day) && in.skipSpace() && clock(in, f) && in.skipSpace() &&
         in.number(4, true, f.year) && in.atEnd();
}

}  // namespace

// Tells whether formatHttpDate() would write this time unchanged rather than clamp it.
bool fitsHttpDate(Seconds time) {
  return time >= kFirstHttpDate && time <= kLastHttpDate;
}

std::string formatHttpDate(Seconds time) {
  // Clamped first, so the calendar arithmetic below never leaves its range.
  auto secs = std::clamp(time, kFirstHttpDate, kLastHttpDate);
  // Written digit by digit: this runs for every file answer, and printf costs more than the rest.
  auto dayPoint = floor<days>(secs);
  // floor rounds towards the past, so `second` stays within 0 to 86399 before 1970 too: -1 gives
  // 31 Dec 1969 and 86399, written 23:59:59.
  year_month_day date{dayPoint};
  auto second = (secs - dayPoint).count();
  int year = int(date.year());
  std::string out = "Www, 00 Mmm 0000 00:00:00 GMT";
  auto put2 = [&](std::size_t at, long value) {
    out[at] = char('0' + value / 10);
    out[at + 1] = char('0' + value % 10);
  };
  out.replace(0, 3, kShortDays[weekday{dayPoint}.c_encoding()]);
  put2(5, unsigned(date.day()));
  out.replace(8, 3, kMonths[unsigned(date.month()) - 1]);
  put2(12, year / 100);
  put2(14, year % 100);
  put2(17, second / 3600);
  put2(20, second / 60 % 60);
  put2(23, second % 60);
  return out;
}

std::string httpDateGmt(std::time_t moment) {
  // Whole seconds: a nanosecond clock would overflow for moments past 2262.
  return formatHttpDate(Seconds{std::chrono::seconds{moment}});
}

std::optional<Seconds> parseHttpDate(std::string_view text) {
  Fields f;
  // A failed layout may leave values in `f`, but a matching one sets all six fields anew.
  if (!imfFixdate(text, f) && !rfc850(text, f) && !asctime(text, f)) return std::nullopt;
  year_month_day date{year{f.year}, month{unsigned(f.month + 1)}, day{unsigned(f.day)}};
  // Refuses days the month lacks, such as 30 Feb; a second of 60 is refused below.
  if (!date.ok()) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
}

}  // namespace vexo::http

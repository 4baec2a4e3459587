/*
 * Pairs an instant with a UTC offset and prints it as local date and time. The offset is looked up
 * once, when now() or local() builds the value, and both text forms then go through format(),
 * which works from the stored pair alone and differs between them only at offset zero.
 */
#include "util/local_datetime.hpp"

#include "platform/base/local_offset.hpp"

#include <fmt/format.h>

#include <iterator>

namespace kestrino::util {

namespace {

enum class ZeroOffset { as_z, as_digits };

std::string format(LocalDateTime::TimePoint instant, std::chrono::seconds offset, ZeroOffset zero) {
    using namespace std::chrono;
    // The wall-clock time of the offset, split like a UTC time (GCC 12 has no time-zone database,
    // and none is needed: the offset is part of the value).
    const auto wall = instant + offset;
    // floor rounds towards the past, so the time of day is never negative: one second before the
    // epoch is 23:59:59 on 1969-12-31.
    const auto day = floor<days>(wall);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> time{wall - day};

    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                   time.minutes().count(), time.seconds().count());

    const auto nanos = time.subseconds().count();
    if (nanos != 0) {
        // Tries the shortest form first: 500000000 ns prints as .500, 12345000 ns as .012345.
        if (nanos % 1'000'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
        } else {
            fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
        }
    }

    if (offset == seconds{0} && zero == ZeroOffset::as_z) {
        out.push_back('Z');
    } else {
        // The sign is printed apart from the digits: -19800 seconds gives 19800, then 5 hours and
        // 1800 / 60 = 30 minutes, so -05:30.
        const auto magnitude = offset < seconds{0} ? -offset.count() : offset.count();
        fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < seconds{0} ? '-' : '+', magnitude / 3600,
                       magnitude % 3600 / 60);
    }
    return fmt::to_string(out);
}

}  // namespace

std::optional<std::chrono::seconds> find_local_utc_offset(std::chrono::sys_seconds instant) {
    return platform::local_utc_offset_at(instant);
}

std::chrono::seconds local_utc_offset(std::chrono::sys_seconds instant) {
    return find_local_utc_offset(instant).value_or(std::chrono::seconds{0});
}

LocalDateTime LocalDateTime::now() {
    return local(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

LocalDateTime LocalDateTime::local(TimePoint instant) {
    // The lookup takes whole seconds; floor keeps an instant before 1970 in the second it belongs
    // to.
    return {instant, local_utc_offset(std::chrono::floor<std::chrono::seconds>(instant))};
}

std::string LocalDateTime::to_rfc3339() const {
    return format(instant_, offset_, ZeroOffset::as_z);
}

std::string LocalDateTime::to_iso8601() const {
    return format(instant_, offset_, ZeroOffset::as_digits);
}

}  // namespace kestrino::util

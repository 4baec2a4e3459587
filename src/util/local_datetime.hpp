#pragma once

#include <chrono>
#include <compare>
#include <optional>
#include <string>

namespace kestrino::util {

// An instant together with the UTC offset that was in force where and when it was taken, so that
// it can be shown as the local date and time of that moment. Two values are equal when they name
// the same instant; the offsets are not compared.
class LocalDateTime {
public:
    using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

    // The Unix epoch at offset zero.
    LocalDateTime() = default;
    LocalDateTime(TimePoint instant, std::chrono::seconds utc_offset) : instant_{instant}, offset_{utc_offset} {}

    // The current time with the local offset now in force.
    static LocalDateTime now();
    // The given instant with the local offset in force at that instant.
    static LocalDateTime local(TimePoint instant);

    TimePoint instant() const noexcept { return instant_; }
    std::chrono::seconds utc_offset() const noexcept { return offset_; }

    // RFC 3339: "2022-01-20T13:44:12.5+01:00" style, with the fraction only when it is not zero
    // (3, 6 or 9 digits, the fewest that show it exactly) and "Z" at offset zero.
    std::string to_rfc3339() const;

    // The same local date and time, but the offset always as "+hh:mm" (also "+00:00"); for log lines.
    std::string to_iso8601() const;

    friend bool operator==(const LocalDateTime& a, const LocalDateTime& b) noexcept {
        return a.instant_ == b.instant_;
    }
    friend std::strong_ordering operator<=>(const LocalDateTime& a, const LocalDateTime& b) noexcept {
        return a.instant_ <=> b.instant_;
    }

private:
    TimePoint instant_{};
    std::chrono::seconds offset_{0};
};

// The local UTC offset in force at the given instant (from the C library's time-zone rules); zero
// where the C library cannot tell it.
std::chrono::seconds local_utc_offset(std::chrono::sys_seconds instant);
// The same, or nothing where the C library cannot tell it (an instant beyond its years).
std::optional<std::chrono::seconds> find_local_utc_offset(std::chrono::sys_seconds instant);

// JSON form: the RFC 3339 text.
template <class Json>
void to_json(Json& j, const LocalDateTime& t) {
    j = t.to_rfc3339();
}

}  // namespace kestrino::util

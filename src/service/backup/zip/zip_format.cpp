/*
 * Packs an instant into the two 16-bit MS-DOS fields by splitting it into its day and the time
 * within that day.
 */
#include "service/backup/zip/zip_format.hpp"

namespace kestrino::service::backup::zip {

DosTime dos_time_from(std::chrono::system_clock::time_point utc) {
    using namespace std::chrono;
    const auto day = floor<days>(utc);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(utc - day)};
    const int y = static_cast<int>(ymd.year());
    if (y < 1980 || y > 2107) return {};
    // Seconds are halved to fit 5 bits, so odd ones round down: 13:45:31 gives (13 << 11) | (45 <<
    // 5) | 15 = 28079.
    return DosTime{
        .time = static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                           (hms.seconds().count() / 2)),
        .date = static_cast<std::uint16_t>(((y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                           static_cast<unsigned>(ymd.day())),
    };
}

}  // namespace kestrino::service::backup::zip

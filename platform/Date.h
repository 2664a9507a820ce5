// A point in time as the records carry it.
#pragma once

#include <chrono>
#include <compare>

namespace quro::platform {

/// Seconds since 2001-01-01 00:00:00 UTC, the reference the records' default JSON form uses.
struct Date {
    static constexpr double kSecondsFrom1970To2001 = 978307200.0;

    double secondsSinceReferenceDate = 0;

    static Date fromSecondsSince1970(double seconds) { return {seconds - kSecondsFrom1970To2001}; }
    static Date fromMillisecondsSince1970(double milliseconds) {
        return fromSecondsSince1970(milliseconds / 1000.0);
    }
    static Date now() {
        using namespace std::chrono;
        return fromSecondsSince1970(duration<double>(system_clock::now().time_since_epoch()).count());
    }

    double secondsSince1970() const { return secondsSinceReferenceDate + kSecondsFrom1970To2001; }
    double millisecondsSince1970() const { return secondsSince1970() * 1000.0; }

    auto operator<=>(const Date&) const = default;
};

} // namespace quro::platform

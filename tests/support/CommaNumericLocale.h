// Sets LC_NUMERIC to a locale with a decimal comma for one test, as a library might do behind the
// application's back, and puts the previous one back afterwards. Where the machine has no such
// locale (scripts/setup makes de_DE.UTF-8) nothing changes and active() says so.
#pragma once

#include <clocale>
#include <string>

namespace quro::testing {

class CommaNumericLocale {
public:
    CommaNumericLocale() : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
            if (std::setlocale(LC_NUMERIC, name)) {
                active_ = std::localeconv()->decimal_point == std::string(",");
                return;
            }
    }
    ~CommaNumericLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
    CommaNumericLocale(const CommaNumericLocale&) = delete;
    CommaNumericLocale& operator=(const CommaNumericLocale&) = delete;

    bool active() const { return active_; }

private:
    std::string previous_;
    bool active_ = false;
};

} // namespace quro::testing

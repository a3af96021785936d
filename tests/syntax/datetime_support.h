// Small helpers of the date-time tests: counted strings from text, time_vectors from fields,
// and a scoped TZ setting.
#ifndef ORVE_TEST_DATETIME_SUPPORT_H
#define ORVE_TEST_DATETIME_SUPPORT_H

#include "core/vstring.h"
#include "syntax/datetime.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace dt_test {

inline vstring vs(const std::string &s) {
    vstring v;
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

inline bigvstring bvs(const std::string &s) {
    bigvstring v;
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

template <int C> std::string str(const orve_counted_string<C> &v) {
    return std::string(v.body, static_cast<size_t>(v.length));
}

inline time_vector tv(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int zone = 0) {
    time_vector t{};
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint16_t>(mo);
    t.day = static_cast<uint16_t>(d);
    t.hour = static_cast<uint16_t>(h);
    t.minute = static_cast<uint16_t>(mi);
    t.second = static_cast<uint16_t>(s);
    t.hundredths = 0;
    t.zone = static_cast<int16_t>(zone);
    t.valid = HE_VALID;
    return t;
}

// "YYYY-MM-DD HH:MM:SS" of the clock fields.
inline std::string fields(const time_vector &t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return buf;
}

// Sets TZ for its lifetime and restores the old value.
class scoped_tz {
  public:
    explicit scoped_tz(const char *zone) {
        const char *old = std::getenv("TZ");
        if (old != nullptr) saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~scoped_tz() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

} // namespace dt_test

#endif

// JSON numbers to integers, truncated toward zero and saturated.
#include "events/json_number.h"

#include <cmath>
#include <limits>

namespace {

template <typename T>
T saturating_truncate(double value) {
    if (std::isnan(value)) return 0;
    // The bounds are exact powers of two as doubles; anything at or past them saturates.
    constexpr double upper = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    constexpr double lower = static_cast<double>(std::numeric_limits<T>::min());
    if (value >= upper) return std::numeric_limits<T>::max();
    if (value <= lower) return std::numeric_limits<T>::min();
    return static_cast<T>(std::trunc(value));
}

}  // namespace

int32_t double_to_int32(double value) { return saturating_truncate<int32_t>(value); }
int64_t double_to_int64(double value) { return saturating_truncate<int64_t>(value); }

// cJSON saturates valueint to int; times need valuedouble, so both go through it.
int32_t json_number_to_int32(const cJSON* number) {
    return number != nullptr && cJSON_IsNumber(number) ? double_to_int32(number->valuedouble) : 0;
}

int64_t json_number_to_int64(const cJSON* number) {
    return number != nullptr && cJSON_IsNumber(number) ? double_to_int64(number->valuedouble) : 0;
}

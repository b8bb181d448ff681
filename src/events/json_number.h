// The one conversion of JSON numbers to integers: truncate toward zero, saturating at the
// type's range (NaN gives 0), so no conversion is undefined.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

int32_t json_number_to_int32(const cJSON* number);
int64_t json_number_to_int64(const cJSON* number);
int32_t double_to_int32(double value);
int64_t double_to_int64(double value);

// JSON member and element reading and editing for the tests, over cJSON, owned through the
// relay's handles (json_ptr, json_text_ptr).
#pragma once

#include <cjson/cJSON.h>

#include <string>

// The compact text of item; "" for null.
std::string json_compact(const cJSON* item);

// The string value of member name of object, "" when it is absent or not a string.
std::string json_string_member(const cJSON* object, const char* name);
// The same for the JSON text of an object.
std::string json_string_member(const std::string& object_json, const char* name);

// The string at index of array, or fallback when it is absent or not a string.
std::string json_string_element(const cJSON* array, int index, const char* fallback = "");

// The object text with member name replaced by value (JSON text), or removed when value is
// null. A test failure when object_json does not parse.
std::string json_with_member(const std::string& object_json, const char* name, const char* value);

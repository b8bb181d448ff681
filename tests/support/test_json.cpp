// Reading and editing JSON text in the tests.
#include "test_json.h"

#include <gtest/gtest.h>

#include "handles.h"

// Reads strings out of cJSON trees and edits object text by parsing it, changing the tree and
// printing it again. Lookups pass a null item on to cJSON_IsString, which is false for it, so
// absent members and text that does not parse end in the default value.
std::string json_compact(const cJSON* item) {
    if (item == nullptr) return "";
    json_text_ptr text(cJSON_PrintUnformatted(item));
    return text != nullptr ? text.get() : "";
}

std::string json_string_member(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItem(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

std::string json_string_member(const std::string& object_json, const char* name) {
    json_ptr object(cJSON_Parse(object_json.c_str()));
    return json_string_member(object.get(), name);
}

std::string json_string_element(const cJSON* array, int index, const char* fallback) {
    const cJSON* item = cJSON_GetArrayItem(array, index);
    return cJSON_IsString(item) ? item->valuestring : fallback;
}

std::string json_with_member(const std::string& object_json, const char* name, const char* value) {
    json_ptr object(cJSON_Parse(object_json.c_str()));
    EXPECT_NE(object, nullptr) << object_json;
    cJSON_DeleteItemFromObject(object.get(), name);
    // The new member goes to the end of the object, so a replacement can change the member order.
    // The value is JSON text: a string needs its own quotes. The object takes ownership of the
    // parsed item.
    if (value != nullptr) cJSON_AddItemToObject(object.get(), name, cJSON_Parse(value));
    return json_compact(object.get());
}

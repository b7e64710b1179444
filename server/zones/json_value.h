// A small JSON reader for what zones are given as: GeoJSON geometries and the
// zone bodies of the web API. Numbers are doubles; objects keep their order.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject };
    Type type = kNull;
    int boolean = 0;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;
};

// The whole of `json` as one value; 0 with `error` for anything else
// (trailing text, nesting deeper than 64, a bad escape or number).
int ParseJson(const std::string& json, JsonValue* out, std::string* error);
// The member `name` of an object, null when absent or not an object.
const JsonValue* JsonMember(const JsonValue& object, const char* name);
// `value` as compact JSON text.
std::string WriteJson(const JsonValue& value);

#pragma once
// Lenient reading of the back end's JSON: a missing key or a null gives the empty text, 0, false or
// the empty array; a value of another type is converted where the conversion is plain (a number read
// as text, a numeric text read as a number, 0/1 and "true"/"yes" read as Booleans), else it gives the
// same default. Nothing here fails.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

namespace hxapp::json {

std::string toText(const QJsonValue& value);
std::int64_t toInt64(const QJsonValue& value);
double toDouble(const QJsonValue& value);
bool toBool(const QJsonValue& value);
QJsonArray toArray(const QJsonValue& value);

// The value under `key` of an object; undefined for anything that is not an object.
QJsonValue member(const QJsonValue& object, const char* key);

inline std::string text(const QJsonValue& object, const char* key) {
    return toText(member(object, key));
}
inline std::int64_t int64(const QJsonValue& object, const char* key) {
    return toInt64(member(object, key));
}
inline double number(const QJsonValue& object, const char* key) {
    return toDouble(member(object, key));
}
inline bool boolean(const QJsonValue& object, const char* key) {
    return toBool(member(object, key));
}

std::vector<std::string> textArray(const QJsonValue& object, const char* key);
std::vector<std::int64_t> int64Array(const QJsonValue& object, const char* key);

template <typename Model>
std::vector<Model> modelArray(const QJsonValue& object, const char* key) {
    std::vector<Model> out;
    for (const QJsonValue& element : toArray(member(object, key))) out.emplace_back(element);
    return out;
}

}  // namespace hxapp::json

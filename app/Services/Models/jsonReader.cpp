/*
 * Turns loosely typed JSON values into plain C++ values with fixed defaults. member does the
 * object lookup and the to* functions convert each type. The array helpers apply those conversions
 * element by element, so an element of the wrong type becomes a default rather than being dropped.
 */
#include "app/Services/Models/jsonReader.h"

#include <QVariant>
#include <cmath>
#include <limits>

namespace hxapp::json {

namespace {

// Out-of-range and non-finite numbers have no integer: 0 rather than undefined behaviour.
std::int64_t truncated(double value) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // -2^63 itself passes and 2^63 does not, which is exactly the range of std::int64_t.
    if (!std::isfinite(value) || value >= kLimit || value < -kLimit) return 0;
    return static_cast<std::int64_t>(value);
}

}  // namespace

QJsonValue member(const QJsonValue& object, const char* key) {
    // A value that is not an object gives undefined, which every converter maps to its default.
    if (!object.isObject()) return QJsonValue(QJsonValue::Undefined);
    return object.toObject().value(QLatin1String(key));
}

std::string toText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return value.toString().toStdString();
        case QJsonValue::Bool:
            return value.toBool() ? "true" : "false";
        case QJsonValue::Double: {
            QVariant variant = value.toVariant();
            // Integers that Qt holds as exact 64-bit values come out in full, without passing
            // through double.
            if (variant.typeId() == QMetaType::LongLong) return std::to_string(variant.toLongLong());
            double d = value.toDouble();
            // Whole doubles below 2^53 print without a decimal point, so 3.0 gives "3". Other
            // values use 17 significant digits so the text reads back to the same value; 0.1 gives
            // "0.10000000000000001".
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0)
                return std::to_string(static_cast<std::int64_t>(d));
            return QString::number(d, 'g', 17).toStdString();
        }
        default:
            // Null, undefined, arrays and objects give the empty text.
            return {};
    }
}

std::int64_t toInt64(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool() ? 1 : 0;
        case QJsonValue::Double: {
            QVariant variant = value.toVariant();
            if (variant.typeId() == QMetaType::LongLong) return variant.toLongLong();
            return truncated(value.toDouble());
        }
        case QJsonValue::String: {
            // Surrounding whitespace is ignored. An integer text is read exactly; otherwise a
            // decimal text such as "12.9" is truncated to 12.
            QString text = value.toString().trimmed();
            bool ok = false;
            qlonglong whole = text.toLongLong(&ok);
            if (ok) return whole;
            double d = text.toDouble(&ok);
            return ok ? truncated(d) : 0;
        }
        default:
            return 0;
    }
}

double toDouble(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool() ? 1.0 : 0.0;
        case QJsonValue::Double:
            return value.toDouble();
        case QJsonValue::String: {
            bool ok = false;
            double d = value.toString().trimmed().toDouble(&ok);
            // Text that is not numeric, or that reads as infinity or NaN, gives 0.
            return ok && std::isfinite(d) ? d : 0.0;
        }
        default:
            return 0.0;
    }
}

bool toBool(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool();
        case QJsonValue::Double:
            // Any non-zero number is true, including negative numbers and fractions such as 0.5.
            return value.toDouble() != 0.0;
        case QJsonValue::String: {
            QString text = value.toString().trimmed().toLower();
            // Only these words count as true, compared after trimming and lower-casing; texts such
            // as "on" or "2" are false.
            return text == "true" || text == "yes" || text == "y" || text == "t" || text == "1";
        }
        default:
            return false;
    }
}

QJsonArray toArray(const QJsonValue& value) {
    return value.isArray() ? value.toArray() : QJsonArray();
}

std::vector<std::string> textArray(const QJsonValue& object, const char* key) {
    std::vector<std::string> out;
    for (const QJsonValue& element : toArray(member(object, key))) out.push_back(toText(element));
    return out;
}

std::vector<std::int64_t> int64Array(const QJsonValue& object, const char* key) {
    std::vector<std::int64_t> out;
    for (const QJsonValue& element : toArray(member(object, key))) out.push_back(toInt64(element));
    return out;
}

}  // namespace hxapp::json

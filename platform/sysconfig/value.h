// Values of the settings store: strings, integers, arrays and dictionaries,
// the kinds the system settings code reads and writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace hxplatform::sysconfig {

struct Value;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value>;

struct Value {
    std::variant<std::string, int64_t, Array, Dict> data;

    Value() = default;
    Value(std::string s) : data(std::move(s)) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(int64_t n) : data(n) {}
    Value(int n) : data(static_cast<int64_t>(n)) {}
    Value(Array a) : data(std::move(a)) {}
    Value(Dict d) : data(std::move(d)) {}

    bool isString() const { return std::holds_alternative<std::string>(data); }
    bool isNumber() const { return std::holds_alternative<int64_t>(data); }
    bool isArray() const { return std::holds_alternative<Array>(data); }
    bool isDict() const { return std::holds_alternative<Dict>(data); }
    const std::string& str() const { return std::get<std::string>(data); }
    int64_t num() const { return std::get<int64_t>(data); }
    const Array& arr() const { return std::get<Array>(data); }
    const Dict& dict() const { return std::get<Dict>(data); }

    bool operator==(const Value& o) const { return data == o.data; }

    // Compact text for logs: {"k": v, ...}, [a, b], "s", 1.
    std::string describe() const;
};

std::string describe(const Dict& d);

}  // namespace hxplatform::sysconfig

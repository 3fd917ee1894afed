#pragma once
// A small JSON value for the tests' talk with the stand-ins' control API.
// Parse() reads a whole document; missing keys and indexes read as a null
// value, so tests can chain look-ups and check the result.
// Values are immutable after parsing; sharing them between threads is safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class KDTestJson {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    KDTestJson() = default;

    // Throws std::runtime_error on malformed text (with the offset).
    static KDTestJson Parse(std::string_view text);
    // The JSON string literal of s (quotes included), for building scripts.
    static std::string Quote(std::string_view s);

    Type GetType() const { return type_; }
    bool IsNull() const { return type_ == Type::Null; }
    bool AsBool() const { return type_ == Type::Bool && bool_; }
    double AsDouble() const { return type_ == Type::Number ? number_ : 0.0; }
    int64_t AsInt() const { return type_ == Type::Number ? static_cast<int64_t>(number_) : 0; }
    const std::string& AsString() const { return text_; }  // empty unless a string

    size_t Size() const;  // elements of an array or members of an object
    bool Has(std::string_view key) const;
    const KDTestJson& operator[](std::string_view key) const;
    const KDTestJson& operator[](size_t index) const;
    const std::vector<KDTestJson>& Items() const { return items_; }
    const std::vector<std::pair<std::string, KDTestJson>>& Members() const { return members_; }

private:
    friend class KDTestJsonParser;

    Type type_ = Type::Null;
    bool bool_ = false;                                        // Bool
    double number_ = 0.0;                                      // Number
    std::string text_;                                         // String
    std::vector<KDTestJson> items_;                            // Array
    std::vector<std::pair<std::string, KDTestJson>> members_;  // Object, in document order
};

#pragma once
// Readable names for the cases of parameterised tests, the same in every
// build: a text of the case with every byte outside A-Z a-z 0-9 as "_"
// (runs of them as one), "empty" for an empty text, then "_" and the case's
// index so names stay unique. Use in INSTANTIATE_TEST_SUITE_P:
//
//   [](const auto& info) { return KDTestParamName(info.param.what, info.index); }

#include <cstddef>
#include <string>

inline std::string KDTestParamName(const std::string& text, size_t index) {
    std::string name;
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (plain)
            name += char(c);
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    if (name.size() > 40) name.resize(40);
    return (name.empty() ? std::string("empty") : name) + "_" + std::to_string(index);
}

#pragma once
// Typed arguments of the printf-style formatting engine behind CStr::Format,
// AppendFormat and FormatStatic. The front ends are variadic templates that
// turn every argument into a KFormatArg, so no object ever travels through C
// varargs (a CStr passed there would print garbage).

#include <cstddef>
#include <type_traits>

class CStr;

struct KFormatArg {
    enum class Kind { Signed, Unsigned, Double, Text, Pointer } kind;
    union {
        long long i;           // Signed
        unsigned long long u;  // Unsigned
        double d;              // Double
        const char* s;         // Text (may be null)
        const void* p;         // Pointer ("%!" takes a const CStr* here)
    };
};

// CStr -> Text (its text pointer); const char*/char*/char arrays -> Text (null
// allowed); signed/unsigned integers and enums -> Signed/Unsigned; float/double ->
// Double; any other pointer -> Pointer.
template <class T>
KFormatArg KMakeFormatArg(const T& v) {
    KFormatArg a;
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, CStr>) {
        a.kind = KFormatArg::Kind::Text;
        a.s = v.GetString();
    } else if constexpr (std::is_array_v<U>) {
        static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>,
                      "only char arrays can be formatted");
        a.kind = KFormatArg::Kind::Text;
        a.s = v;
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        a.kind = KFormatArg::Kind::Text;
        a.s = v;
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        a.kind = KFormatArg::Kind::Pointer;
        a.p = nullptr;
    } else if constexpr (std::is_pointer_v<U>) {
        a.kind = KFormatArg::Kind::Pointer;
        a.p = static_cast<const void*>(v);
    } else if constexpr (std::is_enum_v<U>) {
        using B = std::underlying_type_t<U>;
        if constexpr (std::is_signed_v<B>) {
            a.kind = KFormatArg::Kind::Signed;
            a.i = static_cast<long long>(v);
        } else {
            a.kind = KFormatArg::Kind::Unsigned;
            a.u = static_cast<unsigned long long>(v);
        }
    } else if constexpr (std::is_floating_point_v<U>) {
        a.kind = KFormatArg::Kind::Double;
        a.d = static_cast<double>(v);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        a.kind = KFormatArg::Kind::Signed;
        a.i = static_cast<long long>(v);
    } else if constexpr (std::is_integral_v<U>) {
        a.kind = KFormatArg::Kind::Unsigned;
        a.u = static_cast<unsigned long long>(v);
    } else {
        static_assert(std::is_void_v<T*>, "this type cannot be formatted; pass its text or number");
    }
    return a;
}

// Appends format with the given arguments to out, following the engine's rules.
// Failures: the fatal string errors of CStr (KDException code 1).
void KFormatAppend(CStr& out, const char* format, const KFormatArg* args, size_t count);

/*
 * Decides whether a path lies inside a root directory and yields its canonical text. Root and path
 * both pass through Canonical, which splits at slashes and resolves the dot components; only then
 * can Inside compare them as plain prefixes. All of it works on text and never consults the file
 * system.
 */
#include "network/PinwickNoticePath.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/KCharset.h"

namespace {

bool HasControlBytes(std::string_view text) {
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below
        // 0x20 without the cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

// The canonical form of path, or false when it is unusable.
bool Canonical(const char* path, CStr& out) {
    out.Empty();
    if (path == nullptr || path[0] == '\0') return false;
    const std::string_view text(path);
    if (HasControlBytes(text) || !IsValidUTF8(path, text.size())) return false;
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // With no slash left, end is the text's size and pos becomes size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;  // never clamp: a path that climbs out is refused
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) out = "/";
    for (std::string_view part : parts) {
        out += '/';
        out.CoreAddChars(part.data(), static_cast<unsigned>(part.size()));
    }
    return true;
}

bool Inside(const CStr& root, const CStr& candidate) {
    if (root == "/") return true;
    if (!candidate.StartsWith(root.GetString())) return false;
    const char next = candidate.GetAt(root.GetLength());
    // The prefix must end at a component border: for root "/Docs", "/Docs/a" passes and "/Docs2"
    // does not.
    return next == '\0' || next == '/';
}

}  // namespace

bool NormalizeNoticePath(const char* path, const char* diskRoot, CStr& normalized) {
    CStr root;
    CStr candidate;
    normalized.Empty();
    if (!Canonical(diskRoot, root) || !Canonical(path, candidate) || !Inside(root, candidate)) return false;
    normalized = candidate;
    return true;
}

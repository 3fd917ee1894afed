// The libfuse argument vector of a mount text.
#include <cctype>
#include <cstring>
#include <sstream>

#include "foundation/KDException.h"
#include "localaccess/FuseMount.h"

namespace {

// Accepts digits with at most one dot: 1.5 passes, while 1.2.3, -1, 1e3 and the empty text fail.
bool IsNumber(const std::string& text) {
    if (text.empty()) return false;
    bool dot = false;
    for (char c : text) {
        if (c == '.' && !dot)
            dot = true;
        else if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// Options a network-drive text may add: nothing that widens access.
bool IsAllowedOption(const std::string& option) {
    static const char* const kFlags[] = {"ro", "rw", "noatime", "atime"};
    for (const char* flag : kFlags)
        if (option == flag) return true;
    static const char* const kTimeouts[] = {"attr_timeout=", "entry_timeout=", "negative_timeout="};
    for (const char* prefix : kTimeouts) {
        const size_t n = strlen(prefix);
        // The prefix includes the equals sign, so attr_timeout=1.5 passes and attr_timeout alone
        // does not.
        if (option.compare(0, n, prefix) == 0) return IsNumber(option.substr(n));
    }
    return false;
}

[[noreturn]] void Refuse(const std::string& token) {
    KD_THROW(xDriveMapFailed, "Mount option not allowed (%s)", token.c_str());
}

}  // namespace

namespace kd::fuse {

// The first word is the mount point and the rest must be pairs of -o and a list: "/mnt/a -o
// ro,noatime" adds "-o" and "ro,noatime". A null or blank text leaves mountPoint empty and yields
// just the fixed arguments.
std::vector<std::string> BuildFuseArguments(const char* mountSpec, bool allowOther, std::string* mountPoint) {
    std::vector<std::string> args = {"kelvordiskserver", "-o", "fsname=kelvordiskserver", "-o",
                                     "subtype=kelvordiskserver"};
    std::vector<std::string> tokens;
    std::istringstream split(mountSpec ? mountSpec : "");
    for (std::string token; split >> token;) tokens.push_back(token);
    mountPoint->clear();
    if (!tokens.empty()) *mountPoint = tokens[0];
    for (size_t i = 1; i < tokens.size(); ++i) {
        // The option letter must stand alone, so the joined form -oro is refused, as is a final -o
        // with no list.
        if (tokens[i] != "-o") Refuse(tokens[i]);
        if (i + 1 >= tokens.size()) Refuse(tokens[i]);
        const std::string& list = tokens[++i];
        std::istringstream options(list);
        // Every item is checked before the list is passed on whole; an empty item, as in "ro,,rw",
        // is refused.
        for (std::string option; std::getline(options, option, ',');)
            if (!IsAllowedOption(option)) Refuse(option);
        args.push_back("-o");
        args.push_back(list);
    }
    args.push_back("-o");
    // Makes libfuse remove a file at once even while it is open, instead of renaming it to a
    // hidden name first.
    args.push_back("hard_remove");
    if (allowOther) {
        args.push_back("-o");
        args.push_back("allow_other");
        args.push_back("-o");
        // Once other users may enter, the kernel is told to check access against the reported
        // mode, uid and gid.
        args.push_back("default_permissions");
    }
    return args;
}

}  // namespace kd::fuse

#pragma once
// The update feed: the request that asks for it and the reading of its first
// item (an RSS document whose enclosure carries "sparkle:" attributes).
// Free functions without shared state; any thread.

#include <cstdint>

#include "foundation/CStr.h"

constexpr int kUpdateProductId = 19;
constexpr int kUpdateThisVersion = 110;  // the build number of this program
constexpr int kUpdatePlatformId = 4;
constexpr int kUpdateBeta = 0;
constexpr const char* kUpdateArchitecture = "x64";

// The first item of the feed.
struct UpdateFeedItem {
    CStr title;             // "title"
    CStr releaseNotesLink;  // "sparkle:releaseNotesLink"
    CStr url;               // enclosure "url"
    int32_t length = 0;     // enclosure "length" (read, not used)
    int32_t version = 0;    // enclosure "sparkle:version"
    CStr shortVersion;      // enclosure "sparkle:shortVersionString", the version shown to people
    CStr expectedMD5;       // enclosure "md5", 32 hexadecimal digits
};

// "/updatecheck.aspx?productid=19&versionid=110&platformid=4&beta=0&archid=x64&machineid=<key>".
CStr UpdateCheckPath(const char* machineKey);

// Reads the feed. Throws code 10 "xXMLParseFailed": "Error parsing update feed:
// <parser error>" for text that is not XML; for a missing part the message
// naming it, checked in this order: "Unable to locate item in update feed.",
// "Unable to locate item title.", "Unable to locate release notes.",
// "Unable to locate enclosure.", "Unable to locate enclosure url.",
// "Unable to locate enclosure length.", "Unable to locate enclosure version.",
// "Unable to locate enclosure short version string.", "Unable to locate
// enclosure MD5."; then "Invalid enclosure version." for a version that is not
// a decimal number and "Invalid enclosure MD5." for an MD5 that is not 32
// hexadecimal digits.
UpdateFeedItem ParseUpdateFeed(const char* body, size_t length);

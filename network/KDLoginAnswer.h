#pragma once
// KDLoginAnswer: what a successful web-service login answers: root element
// "Success" with the ticket, the user's name and id, the account keys, the
// intervals of the next login and update check, and the sub-account flag.
// An element counts only when it has text. A plain record.

#include <cstdint>

#include "foundation/CStr.h"

struct KDLoginAnswer {
    CStr ticket;               // "LoginTicket"
    bool hasUserName = false;  // "Username" present
    CStr userName;
    bool hasAccountKey = false;  // "AccountKey" present
    CStr accountKey;
    bool accountKeyIsPublic = true;  // its attribute "type" (default "public") is "public"
    CStr subAccountKey;              // "SubAccountKey", or empty
    bool hasUserId = false;
    int32_t userId = 0;  // "UserID"
    bool hasLoginInterval = false;
    uint32_t loginInterval = 43000;  // "LoginInterval", seconds
    bool hasUpdateCheckInterval = false;
    uint32_t updateCheckInterval = 86400;  // "UpdateCheckInterval", seconds
    bool isSubAccount = false;             // "IsSubAccount" is "true" ignoring case
};

// Reads the answer body. False when it is not XML or its root is not
// "Success"; a number that is not a decimal of its type keeps the default.
bool ParseLoginAnswer(const CStr& body, KDLoginAnswer& answer);

#pragma once
// KDLoginCredential: what identifies the account at the web-service login: a
// user name with either its password or a session id of the maker's web
// site. All three are secrets apart from the user name; they travel only in
// the body of the login's HTTPS POST and are never logged.

#include "foundation/CStr.h"

struct KDLoginCredential {
    CStr userName;   // the account's or sub-account's login name
    CStr password;   // its password, or empty
    CStr sessionId;  // a web-site session standing in for the password, or empty

    bool IsEmpty() const { return userName.IsEmpty() && password.IsEmpty() && sessionId.IsEmpty(); }
};

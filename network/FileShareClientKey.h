#pragma once
// The key that signs file-share requests to the maker's service: the
// "fileshare_client_key" endpoint setting when it is set, else the built-in
// key. Stateless; any thread; never fails. The key is a secret: never log it.

#include "foundation/CStr.h"

// 36 characters in the form of a GUID (8-4-4-4-12 lower-case hex digits
// joined by hyphens), assembled at run time; kept nowhere as a whole.
CStr BuiltInFileShareClientKey();

// The key in use.
CStr FileShareClientKey();

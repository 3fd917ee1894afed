#pragma once
// The key that signs file-share requests to the maker's service: the
// "fileshare_client_key" endpoint setting, whose default is the key agreed
// with the service (36 characters in the form of a GUID). Stateless; any
// thread; never fails. The key is a secret: never log it.

#include "foundation/CStr.h"

CStr FileShareClientKey();

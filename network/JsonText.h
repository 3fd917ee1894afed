#pragma once
// JSON string escaping for request bodies built by hand. Stateless; never throws.

#include "foundation/CStr.h"

// The text as the inside of a JSON string: '"' and '\' escaped, line feed,
// carriage return and tab as \n, \r and \t, other bytes below 0x20 as \u00XX;
// every other byte (UTF-8 included) unchanged. Null gives an empty text.
CStr JsonEscape(const char* text);

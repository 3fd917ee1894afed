#pragma once
// Masking of secrets in texts bound for the debug log, the system log and
// the management events: passwords, keys, login tickets, request signatures
// and credential headers never leave the process in clear.
//
// A secret is recognised by the name in front of it, in five shapes:
//   "Authorization: AWS id:sig"   header form: the value up to the end of the line
//   "Signature=abc&x=1"           query or form value: up to '&', ';', ',', blank, quote or '<'
//   "secretKey='abc'", "pwd = \"a b\""  quoted (attribute) value: up to the closing quote
//   "<password>abc</password>"    XML element: up to the next '<'
//   "<name>password</name><value><string>abc</string></value>"
//                                 XML-RPC member: every text inside its value
// The value becomes "[redacted]"; everything else is copied unchanged.
// Thread-safe (no state); never fails.
#include <string_view>

#include "foundation/CStr.h"

// True when a header, query or element name names a secret (case-insensitive):
// it holds "password", "pwd", "secret", "token", "signature", "ticket",
// "credential", "authorization" or "cookie", or ends in "key" without being
// a plain, access or public key (object names travel as "Key").
bool IsSecretName(std::string_view name);

// The text with every recognised secret value masked.
CStr RedactSecrets(const char* text);

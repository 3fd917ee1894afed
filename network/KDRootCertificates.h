#pragma once
// The built-in table of public root CA certificates in PEM, generated at build
// time from the distribution's ca-certificates package (see
// cmake/KDRootCertificates.cmake). Together with the extra CA files named by
// the endpoint settings it is the only trust store of TLS connections.

// Null-terminated; rootCertificateCount entries before the null.
extern const char* const rootCertificates[];
extern const int rootCertificateCount;

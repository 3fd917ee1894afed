#pragma once
// Markers of the advanced format: the identity a file or directory gets when
// it is created or rewritten. Its pointer object and its content objects are
// named by it, and its children's pointer objects begin with it.
//
// A marker is 32 lower-case hex characters: 16 random bytes, of which the
// first four are then replaced by the creation time (seconds since 1970, cut
// to 32 bits) in little-endian byte order. The time part keeps markers of one
// moment apart in no useful order; it only helps a reader date an object.
//
// Thread safety: stateless, any thread.
// Failures: xRandomKeyGenerationFailed when the random generator fails.

#include <cstddef>

class KDClock;

// Characters of a marker (STANDARD_MARKER_LENGTH).
constexpr size_t kStandardMarkerLength = 32;
// A marker and its terminating NUL.
constexpr size_t kMarkerBufferSize = kStandardMarkerLength + 1;
// The marker of the root directory, also the parent marker of its entries.
constexpr char kRootMarker[] = "ROOT";

// Writes a new marker and a NUL into buffer, dated by clock's wall time.
void CreateMarker(char (&buffer)[kMarkerBufferSize], KDClock& clock);

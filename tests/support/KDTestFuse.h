#pragma once
// Whether this test process can make real FUSE mounts.

#include <string>

// True when running as root with /dev/fuse usable; else false with *why
// naming what is missing ("needs root", "needs /dev/fuse").
bool FuseMountsPossible(std::string* why);

#pragma once
// Named crash points for the crash tests: the process kills itself (SIGKILL)
// at a named step so a test can restart on what it left behind.
//
// The environment variable KD_CRASH_POINT arms one point, as "name" (the
// first pass kills) or "name:N" (N passes go by, the next one kills). It is
// read once, at the first pass of any point; unset, as in service, a pass
// costs one comparison. Thread safety: any thread may pass any point.

// Kills the process when name is the armed point and its passes to skip are used up.
void CrashPoint(const char* name);

#pragma once
// A loopback TCP port for a child that must listen on a number given up front.

// A port that was free a moment ago (bound to 127.0.0.1 and released); -1
// when no socket could be bound.
int FreeLoopbackPort();

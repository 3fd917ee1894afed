#pragma once

#include <cassert>

// KD_CONTAINER_CHECK(cond): a contract check of the containers. Debug builds stop
// at the failed condition; release builds evaluate it so the caller can refuse the
// operation instead of corrupting the container.
#ifdef NDEBUG
#define KD_CONTAINER_CHECK(cond) (static_cast<bool>(cond))
#else
#define KD_CONTAINER_CHECK(cond) (static_cast<bool>(cond) ? true : (assert(!#cond), false))
#endif

#pragma once
// The calling thread's kernel thread id (gettid).

#include <sys/types.h>

pid_t GetCurrentThreadId();

/*
 * Issues the gettid system call directly and narrows its long result.
 */
#include "foundation/KThreadId.h"

#include <sys/syscall.h>
#include <unistd.h>

pid_t GetCurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

#pragma once
// StartThreadHelper: the one place where the service creates threads.
//
// Every thread runs its function inside an entry that catches what the
// function throws (a KDException is reported as "Error" when kelvorDebugLevel is
// above 1; anything else is dropped), releases the cryptographic library's
// per-thread state and frees its start record. So no exception ever leaves a
// thread of this process.
//
// Thread safety: may be called from any thread.

#include <pthread.h>

// Creates a POSIX thread (null attributes: the defaults, so the thread is
// joinable) that runs function(argument). The name stays with the start record.
// Returns 0, or the creation error, in which case nothing runs.
int StartThreadHelper(const char* name, pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*),
                      void* argument);

#pragma once
// StartThreadHelper: the one place where the service creates threads.
//
// Every thread runs its function inside an entry that catches what the
// function throws and reports it as "Error" when kelvorDebugLevel is above 1
// (an exception of another type as a KDException, see ReportThreadFailure),
// releases the cryptographic library's per-thread state and frees its start
// record. So no exception ever leaves a thread of this process unseen.
//
// Thread safety: may be called from any thread.

#include <pthread.h>

#include "foundation/KDException.h"

// Creates a POSIX thread (null attributes: the defaults, so the thread is
// joinable) that runs function(argument). The name stays with the start record.
// Returns 0, or the creation error, in which case nothing runs.
int StartThreadHelper(const char* name, pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*),
                      void* argument);

// Waits for a thread StartThreadHelper made; called on that thread itself
// (its body dropping its own owner), detaches it instead, since a thread
// cannot join itself.
void JoinStartedThread(pthread_t thread) noexcept;

// Inside a catch block only: the exception being handled as the failure of
// the thread called name (KDExceptionFromCurrent, "the thread <name>"),
// reported with text as an error when kelvorDebugLevel is above 1. Thread
// cancellation must be let through before. Throws only std::bad_alloc.
KDException ReportThreadFailure(const char* name, const char* text);

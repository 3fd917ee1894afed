#pragma once
// Why a job's operation was asked to stop. The job sets it before it signals
// its stop semaphore; long waits of the job read it.
enum AbortOperationReason : int {
    aorNone = 0,
    aorCanceled = 1,
    aorConnectionLost = 2,  // the Internet connection was lost
    aorTimeLimit = 3,       // the job's time limit was exceeded
};

#pragma once
// KXRCallable: anything that answers calls, reached through KXRDispatcher
// (the default callable or one registered under an object handle).
//
// Contract of HandleMethodCall: the call's name is set and its parameters are
// readable by name; the response's "<params>" is open: add results in order
// with AddParam, the dispatcher closes the document. Throw a KDException to fail
// the call (the caller turns it into a fault). A callable that creates another
// registers it (RegisterCallable) and returns the handle as int "objectHandle".
// A delete method unregisters itself without deletion and appends itself to
// the dispatcher's pendingDeletions; it is deleted once the response is complete.

class KXRDispatcher;
class KXRMethodCall;
class KXRMethodResponse;

class KXRCallable {
public:
    virtual ~KXRCallable() = default;
    virtual void HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) = 0;
};

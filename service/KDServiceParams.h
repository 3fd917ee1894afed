#pragma once
// Typed readers of the service-level and manager methods' named parameters: a missing
// parameter fails with 10 "xXMLParseFailed" (the parameter readers), one of
// another XML-RPC type with 116 "xValueTypeMismatch", so a front end can tell
// the two apart. Header only.

#include <cstdint>
#include <memory>

#include "foundation/KDException.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRValue.h"

namespace kdservice {

inline int IntParam(const KXRMethodCall* call, const char* name) {
    std::unique_ptr<KXRValue> value = call->GetValueParam(name);
    if (value->GetType() != xrvInt) KD_THROW(xValueTypeMismatch, "Parameter %s is not an int", name);
    return value->GetInt();
}

// An int64 travels as "_i8:" text; a plain int is taken as well.
inline int64_t Int64Param(const KXRMethodCall* call, const char* name) {
    std::unique_ptr<KXRValue> value = call->GetValueParam(name);
    if (value->GetType() == xrvInt) return value->GetInt();
    if (value->GetType() != xrvInt64) KD_THROW(xValueTypeMismatch, "Parameter %s is not an int64", name);
    return value->GetInt64();
}

inline bool BoolParam(const KXRMethodCall* call, const char* name) {
    std::unique_ptr<KXRValue> value = call->GetValueParam(name);
    if (value->GetType() != xrvBool) KD_THROW(xValueTypeMismatch, "Parameter %s is not a boolean", name);
    return value->GetBool();
}

inline CStr StringParam(const KXRMethodCall* call, const char* name) {
    return call->GetValueParam(name)->GetCheckedString();
}

}  // namespace kdservice

#pragma once
// ServerResumeData: what a plus server holds of an interrupted upload, as
// its start-resume answer tells it:
//   <resumeinfo><crypttype/><cryptsalt/><resumeoffset/><currenthash/></resumeinfo>
// Filled by StartResume, used by ResumeUpload; owned by the caller.
// Plain value; one thread at a time; no failures of its own.

#include <cstdint>

#include "foundation/CStr.h"
#include "network/ServerCryptData.h"

class KXMLDoc;

class ServerResumeData {
public:
    // Root "resumeinfo" (else false); each child used when it has text:
    // "crypttype", "cryptsalt", "resumeoffset" (decimal), "currenthash".
    // Without "resumeoffset" the offset stays as it was; an offset that is
    // not a number or is negative gives false.
    bool UpdateFromServerXML(KXMLDoc* doc);

    _ServerCryptData cryptData;  // encryption of the partial upload
    CStr currentHash;            // MD5 (32 lower-case hex digits) of the bytes held; may be empty
    int64_t resumeOffset = 0;    // bytes the server already holds
};

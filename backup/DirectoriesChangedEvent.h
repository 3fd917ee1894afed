#pragma once
// DirectoriesChangedEvent: the notice one machine sends on an online disk's
// file-change channel after its directory cache flushed directories to the
// bucket, in the form every machine of the disk reads:
//
//   <paths channel='fchg-...'><path>/docs</path><path>/docs/a</path></paths>
//
// The channel attribute and each path are XML-encoded; paths inside
// "/~VersionArchive" are never sent. The channel of a disk is "fchg-" and the
// lower-case hexadecimal MD5 of the bucket name followed by the access key:
// public values, so anyone who can post on the notification service can post
// there; a receiver treats what it reads as hints (see BucketFileChangesProxy).
//
// A plain record; free of shared state. Failures: Deserialize answers null
// for text that is not such a document; nothing throws.

#include <memory>

#include "foundation/CStr.h"
#include "foundation/KelvorStringArray.h"

// "fchg-" and the MD5 hex of bucketName followed by accessKey.
CStr FileChangesChannelName(const CStr& bucketName, const CStr& accessKey);

class DirectoriesChangedEvent {
public:
    DirectoriesChangedEvent() = default;

    // The notice text for paths on channel.
    static CStr CreateSerialized(const CStr& channel, const KelvorStringArray& paths);
    // The notice read back (channel empty when the attribute is missing, one
    // path per child element in order), or null when text is not XML whose
    // root element is "paths".
    static std::unique_ptr<DirectoriesChangedEvent> Deserialize(const CStr& text);

    CStr channel;                     // as the sender wrote it; never trusted
    KelvorStringArray paths{50, 25};  // the directories, in order
};

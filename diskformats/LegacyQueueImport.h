#pragma once
// The one-time take-over of an older client's queue: the write-behind
// queue's thread calls CheckQueueImport before it runs its first operation.
// Every operation still pending in the queue log (LegacyQueueLog.h) is added
// to the queue, in log order, behind whatever "cache.db" already held; the
// data of a pending write ("2._-tmp.<n>_-temp.file", named by its source
// path "/.tmp/<n>.temp") becomes the file cache's queued data (type 3) under
// a new 32-hex key, renamed inside the cache folder. A write whose data is
// missing is queued all the same and fails at its upload.
//
// Once everything is queued the log is deleted. A failure (a database
// error, data that cannot be moved, a log that cannot be read), reported as
// the warning "Error while importing KD1.0 queued operations", keeps the
// log and the data, and the number of operations already queued is kept in
// "cache.db" (key "legacyQueueImport"), so the next start queues the rest
// and nothing twice.
//
// Only regular files are read or moved: the log and data files are opened
// with O_NOFOLLOW and checked, a link or anything else is left alone.
//
// Thread safety: the queue thread's, before it starts its work; the file
// cache and database calls take their own locks.
// Failures: none leave; see above.

#include <functional>

#include "diskcore/CacheDB.h"
#include "diskcore/FileCache.h"

// The older client's queue log in the cache folder.
constexpr char kLegacyQueueLogName[] = "2._-tmp.queuedoperations_-log.file";
// Key of "cache.db" holding how far an interrupted import got.
constexpr char kLegacyQueueImportKey[] = "legacyQueueImport";

// Queues one operation the way the write-behind queue's AddQueuedOperation
// does (row, tail of the queue, one post of its semaphore): fields carries
// type, path, srcpath, filesize, attributes and attrset, which the queue
// copies into a record of its own. Failures pass on.
using LegacyQueueAdd = std::function<void(const QueuedOperation& fields)>;

void CheckQueueImport(FileCache& fileCache, CacheDB& cacheDB, const LegacyQueueAdd& addQueuedOperation);

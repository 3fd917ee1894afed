/*
 * Copies a directory tree depth first, one listing at a time, creating each directory on the
 * destination before going into it and importing each file by its source object name. Init must
 * supply both disks before Convert. Listing and directory failures leave Convert as exceptions
 * once their retries are used up, while a file that keeps failing is only counted and the walk
 * continues. Abort works through an atomic flag that the walk and the waits look at, so a
 * conversion can end early either by returning normally or by an exception.
 */
#include "diskformats/KelvorDiskConverter.h"

#include <cstring>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskformats/IConverterDestination.h"
#include "diskformats/IConverterSource.h"
#include "foundation/KCharset.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// Returns a pointer into path, not a copy, so it must be used before the entry's filename is
// changed. "/a/b.txt" gives "b.txt"; a text without a slash is returned whole.
const char* LastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Looks through the nested exceptions, so a 404 is recognised even when another failure wraps it.
bool IsNotFound(const KDException& e) {
    const KDException* bad = e.FindNestedException(xHTTPBadResult);
    return bad != nullptr && bad->httpStatus == 404;
}

KDException InvalidNameReport() {
    return KDException(xInvalidFilename, __FILE__, __LINE__, "", "xInvalidFilename",
                       static_cast<const KDException*>(nullptr), "Invalid UTF8 characters in filename");
}

}  // namespace

KelvorDiskConverter::KelvorDiskConverter(std::shared_ptr<KDClock> clock, KelvorOnlineCheck* onlineCheck)
    : clock_(std::move(clock)), onlineCheck_(onlineCheck ? onlineCheck : &KelvorOnlineCheck::Instance()) {}

void KelvorDiskConverter::Init(IConverterSource* source, IConverterDestination* destination) {
    std::lock_guard<std::mutex> guard(disksLock_);
    source_ = source;
    destination_ = destination;
    filesDone_ = 0;
    filesFailed_ = 0;
    filesTotal_ = 0;
    completed_ = false;
    // An Abort made before Init is forgotten here; only one made afterwards stops the conversion.
    aborted_ = false;
}

void KelvorDiskConverter::Convert(int filesTotal) {
    if (source_ == nullptr || destination_ == nullptr)
        KD_THROW_MSG(xAssertFailed, "source_ != nullptr && destination_ != nullptr");
    filesTotal_ = filesTotal;
    try {
        RecursiveDirectoryCopy(CStr(), CStr(), false);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // An aborted walk also returns normally, so the flag has to be asked. When an exception leaves
    // above, completed_ keeps the false that Init gave it.
    completed_ = !aborted_;
}

void KelvorDiskConverter::Abort() {
    // Set before the source is cancelled: an operation that fails through the cancel then finds
    // the flag in WaitForOnline, and is not tried again.
    aborted_ = true;
    // Held during the cancel call as well, so ClearDisks cannot return, and the source's owner
    // cannot go on, while the source is still in use here.
    std::lock_guard<std::mutex> guard(disksLock_);
    if (source_ != nullptr) source_->CancelActiveOperation(-1);
}

void KelvorDiskConverter::ClearDisks() {
    // Only the pointers are dropped; the counters and flags keep their values for the caller to
    // read.
    std::lock_guard<std::mutex> guard(disksLock_);
    source_ = nullptr;
    destination_ = nullptr;
}

bool KelvorDiskConverter::WaitForOnline(bool immediate) {
    if (aborted_) return false;
    // The argument is the reverse of immediate: true accepts the cached answer, false asks for a
    // probe now.
    if (onlineCheck_->IsOnline(!immediate)) return true;
    const auto stop = [this] { return aborted_.load(); };
    while (!aborted_) {
        // A false result from the sleep ends the wait at once instead of looking at the online
        // answer again.
        if (!clock_->SleepMs(OnlinePollMs, stop)) break;
        if (onlineCheck_->IsOnline(true)) return true;
    }
    return false;
}

void KelvorDiskConverter::RecursiveDirectoryCopy(const CStr& sourcePath, const CStr& destinationPath, bool giveUp) {
    // Each level keeps its listing alive while its subdirectories are copied, because the loop
    // below still walks its entries.
    const ListPtr list = ListWithRetries(sourcePath);
    // Names this directory holds on the destination: the valid ones first,
    // so a renamed entry never takes the place of an original.
    std::set<std::string> names;
    for (DirectoryEntry* entry : list->Walk())
        if (IsValidUTF8(LastComponent(entry->path))) names.insert(LastComponent(entry->path));
    for (DirectoryEntry* entry : list->Walk()) {
        if (aborted_) return;
        // Copied before SetFilename below replaces the entry's path: the source must still be read
        // under its old name.
        const CStr entrySource(entry->path);
        CStr name = DestinationName(*entry, destinationPath, names);
        const bool taken = name.IsEmpty();
        // A taken entry keeps its original name here. Nothing is written under that path; it only
        // carries the walk and its warnings through the subtree.
        const CStr entryDestination = destinationPath + "/" + (taken ? CStr(LastComponent(entry->path)) : name);
        // ImportFile receives the entry itself, so the entry has to carry the destination path by
        // then.
        entry->SetFilename(entryDestination);
        if (entry->isDirectory) {
            const bool skip = giveUp || taken;
            if (!skip) CreateDirectoryWithRetries(entryDestination, *entry);
            // A skipped directory is still listed, since its files can be counted in no other way,
            // and skip passes down to all deeper levels. A listing that fails for good therefore
            // ends the conversion even inside a skipped subtree.
            RecursiveDirectoryCopy(entrySource, entryDestination, skip);
        } else if (giveUp || taken) {
            GiveUpFile();
        } else {
            ImportFileWithRetries(entrySource, *entry);
        }
    }
}

CStr KelvorDiskConverter::DestinationName(const DirectoryEntry& entry, const CStr& destinationPath,
                                          std::set<std::string>& names) {
    const char* name = LastComponent(entry.path);
    // Needs no insert, because the caller entered the valid names before asking for the first one.
    if (IsValidUTF8(name)) return CStr(name);
    if (kelvorDebugLevel > 2)
        ExternDebugPrintException(etWarning, InvalidNameReport(), "Renamed invalid filename: %s", entry.path);
    // Each byte that begins no valid sequence becomes '_'.
    CStr renamed = ReplaceInvalidUTF8(name, "_");
    // One insert both tests and reserves the name. With the byte 0xFF between "a" and "b" the new
    // name is "a_b"; if "a_b" is already in the set, second is false and the empty result tells
    // the caller to skip the entry.
    if (names.insert(renamed.GetString()).second) return renamed;
    // Converting it would leave the other entry's content under both names.
    if (kelvorDebugLevel > 2)
        ExternDebugPrintException(etWarning, InvalidNameReport(), "Not converted, renamed path already taken: %s (%s)",
                                  entry.path, (destinationPath + "/" + renamed).GetString());
    return CStr();
}

KelvorDiskConverter::ListPtr KelvorDiskConverter::ListWithRetries(const CStr& path) {
    // With MaxRetries 10 the body runs at most 11 times: the first try and ten more.
    for (int retries = 0;;) {
        try {
            ListPtr list(source_->GetDirectoryListing(path, nullptr), DeleteDirectoryList);
            // A directory gone since its parent was listed has no children to copy.
            if (!list) list.reset(new DirectoryList());
            return list;
        } catch (KDException& e) {
            if (retries >= MaxRetries) KD_RETHROW(e);
            ++retries;
            if (!WaitForOnline(true)) KD_RETHROW(e);
        }
    }
}

// Creation and attributes form one attempt: when setting the attributes fails, the next round
// calls CreateDirectory again too.
void KelvorDiskConverter::CreateDirectoryWithRetries(const CStr& path, const DirectoryEntry& entry) {
    for (int retries = 0;;) {
        try {
            destination_->CreateDirectory(path, 0);
            if (entry.attributes.NotEmpty()) {
                // SetFileAttributes takes a reference it may change, and entry is const, so it
                // gets a copy.
                CStr attributes = entry.attributes;
                destination_->SetFileAttributes(path, attributes, 0);
            }
            return;
        } catch (KDException& e) {
            if (retries >= MaxRetries) KD_RETHROW(e);
            ++retries;
            if (!WaitForOnline(true)) KD_RETHROW(e);
        }
    }
}

void KelvorDiskConverter::ImportFileWithRetries(const CStr& sourcePath, DirectoryEntry& entry) {
    // Built once, outside the try: a failure here is not retried or counted but leaves Convert.
    const CStr objectName = source_->GetObjectName(sourcePath, KDFileTypeFile);
    for (int retries = 0;;) {
        try {
            destination_->ImportFile(&entry, objectName, source_->GetS3Request());
            ++filesDone_;
            return;
        } catch (KDException& e) {
            // Tested before the online wait, so the last failure gives the file up without waiting
            // for the network again.
            if (retries >= MaxRetries) {
                if (kelvorDebugLevel > 2)
                    ExternDebugPrintException(etError, e, "Failed to import file: %s (%s)", sourcePath.GetString(),
                                              objectName.GetString());
                GiveUpFile();
                return;
            }
            ++retries;
            if (!WaitForOnline(true)) KD_RETHROW(e);
            // A missing object will not come back, so it is given up on the first 404 instead of
            // using up the retries.
            if (IsNotFound(e)) {
                if (kelvorDebugLevel > 2)
                    ExternDebugPrintException(etError, e, "Source file not found during conversion: %s",
                                              sourcePath.GetString());
                GiveUpFile();
                return;
            }
            if (kelvorDebugLevel > 2)
                ExternDebugPrintException(etWarning, e, "Retry import file: %s (%s)", sourcePath.GetString(),
                                          objectName.GetString());
            // retries is already raised, so the first pause is 1000 ms and the tenth 10000 ms, 55
            // s in all for a file that keeps failing. An abort during the pause ends the
            // conversion with this failure.
            if (!clock_->SleepMs(int64_t(retries) * 1000, [this] { return aborted_.load(); })) KD_RETHROW(e);
        }
    }
}

// Raises both counters, so filesDone_ still moves towards the total and filesDone_ minus
// filesFailed_ is the number of imported files.
void KelvorDiskConverter::GiveUpFile() {
    ++filesFailed_;
    ++filesDone_;
}

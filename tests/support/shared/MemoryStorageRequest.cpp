/*
 * Implements a bucket store on sorted maps, with faults that tests can inject. Each store request
 * goes through Begin, which numbers and logs it, applies delay and hook, and raises an injected
 * failure; the operation then works on the maps under lock_. Objects and listing pages are copied
 * out under the lock, and callbacks run after it is released, so they can call back into the same
 * request. Object names are relative to the current prefix, which KeyLocked puts in front to form
 * the stored key. Settings and inspection methods bypass Begin, so they neither appear in the log
 * nor use up a scheduled fault.
 */
#include "tests/support/shared/MemoryStorageRequest.h"

#include <algorithm>
#include <thread>

#include "foundation/KDException.h"
#include "foundation/KTimeText.h"
#include "foundation/MD5Helper.h"
#include "network/StorageFailure.h"

namespace {

// Also sizes WriteFile's stack buffer, and must fit an int because block lengths are cast to int.
constexpr int64_t kBlock = 65536;  // bytes handed to a callback at once

std::string Md5Hex(const std::string& data) {
    MD5Helper md5;
    md5.UpdateHash(data.data(), int64_t(data.size()));
    CStr hex = md5.FinalizeHashHex();
    std::string out = hex.GetString();
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// "bucket/prefix" as bucket and prefix ("" or ending "/").
void SplitBucketText(const char* text, std::string& bucket, std::string& prefix) {
    const std::string all = text ? text : "";
    const size_t slash = all.find('/');
    // Without a slash the position is npos and substr takes the whole text. For example, "b/x/y"
    // gives bucket "b" and prefix "x/y/", while "b" and "b/" both give an empty prefix. Null text
    // gives two empty strings.
    bucket = all.substr(0, slash);
    prefix = slash == std::string::npos ? std::string() : all.substr(slash + 1);
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
}

// One item of a listing page, copied out of the store.
struct Listed {
    FoundObjectType type;
    std::string key;  // full key or common prefix
    int64_t size;
    int64_t modified;
    std::string etag;
};

}  // namespace

// operator[] creates the empty default bucket; bucket_ already has its initial value because
// member initializers run before this body.
MemoryStorageRequest::MemoryStorageRequest() { buckets_[bucket_]; }

MemoryStorageRequest::~MemoryStorageRequest() = default;

void MemoryStorageRequest::ThrowStatus(int status, const char* message, const std::string& name) {
    KelvorHTTPResult result;
    result.status = status;
    result.body = ("<Error><Code>Status" + std::to_string(status) + "</Code><Key>" + name + "</Key></Error>").c_str();
    KD_THROW_BAD_RESULT(message, result);
}

// Call this without holding lock_: it takes the mutex itself, and the hook may use the store.
// Settings are copied under the lock, so changing them from another thread affects later requests
// but not the one in progress.
int MemoryStorageRequest::Begin(const Call& call, CutBody* cut, bool statusInAnswer) {
    std::function<void(const Call&)> hook;
    std::chrono::milliseconds delay{0};
    int status = 0;
    KDExceptionCode code = xConnectFailed;
    bool fail = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        log_.push_back(call);
        const int64_t number = ++requests_;
        hook = hook_;
        delay = delay_;
        // failAt_ is an absolute request number. A single failure matches just that number, so it
        // needs no reset afterwards; with failAlways_ later numbers match as well.
        if (failAt_ != 0 && (number == failAt_ || (failAlways_ && number > failAt_))) {
            fail = true;
            status = failStatus_;
            code = failCode_;
        }
        if (cut != nullptr) {
            *cut = cut_;
            // Numbers start at 1, so the default at of 0 matches no request. A cut whose number
            // falls on a request without a body passes unused, since the count has moved on.
            if (cut_.at != number) cut->keep = -1;
        }
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // The hook runs even for a request that is about to fail, and an exception it throws replaces
    // the injected failure.
    if (hook) hook(call);
    if (!fail) return 0;
    // A positive status takes precedence over the transport code. HeadObject asks for it as a
    // return value because it reports statuses in its result.
    if (status > 0 && statusInAnswer) return status;
    if (status > 0) ThrowStatus(status, "Injected failure", call.name);
    throw KDException(code, __FILE__, __LINE__, "", KDExceptionCodeName(code), static_cast<const KDException*>(nullptr),
                      "Injected transport failure");
}

// The returned reference is valid only while lock_ stays held, since another thread could erase
// the bucket. A throw from here releases the caller's guard by unwinding.
MemoryStorageRequest::Bucket& MemoryStorageRequest::CurrentBucketLocked() {
    auto it = buckets_.find(bucket_);
    if (it == buckets_.end()) ThrowStatus(404, "No such bucket", bucket_);
    return it->second;
}

int64_t MemoryStorageRequest::ReadFile(const char* name, HTTPDataCallback dataCallback,
                                       HTTPHeadersCallback headersCallback, void* userData, int64_t offset) {
    if (dataCallback == nullptr) KD_THROW_MSG(xAssertFailed, "dataCallback != NULL");
    CutBody cutBody;
    Begin({"GET", name, offset}, &cutBody);
    const int64_t cut = cutBody.keep;
    // The object is copied so that the callbacks below run unlocked and see one consistent body,
    // even if the name is overwritten or deleted meanwhile.
    Object object;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Bucket& bucket = CurrentBucketLocked();
        auto it = bucket.find(KeyLocked(name));
        if (it == bucket.end()) ThrowStatus(404, "Object read failed", name);
        object = it->second;
    }
    const int64_t size = int64_t(object.data.size());  // a counted object reads back empty
    if (offset < 0 || offset > size) ThrowStatus(416, "Object read failed", name);
    // Returns before either callback, so an empty object read from offset 0 produces no headers
    // and no data, and a scheduled cut has no effect on such a read.
    if (offset == size) return object.modified;  // complete: an earlier attempt had every byte
    if (headersCallback != nullptr) {
        // Example: 100000 bytes read from offset 30000 answer 206 with Content-Length 70000, while
        // the callback's size argument is the full 100000. The data then arrives as blocks of
        // 65536 and 4464 bytes.
        const int status = offset > 0 ? 206 : 200;
        const std::string headers = "HTTP/1.1 " + std::to_string(status) +
                                    "\r\nContent-Length: " + std::to_string(size - offset) + "\r\nETag: \"" +
                                    object.etag + "\"\r\n" + object.headers;
        headersCallback(status, size, CStr(headers.c_str()), userData);
    }
    HTTPDataReceivedContext context;
    context.contentLength = size - offset;
    context.totalLength = size;
    context.userData = userData;
    // keep counts from offset, not from the start of the object: offset 30000 with keep 10 ends at
    // 30010. A keep beyond the end delivers the whole rest, and the read still fails below.
    const int64_t end = cut >= 0 ? std::min(size, offset + cut) : size;
    for (int64_t at = offset; at < end; at += kBlock)
        dataCallback(object.data.data() + at, int(std::min(kBlock, end - at)), context);
    ReportBandwidth(bwRead, end - offset);
    if (cut >= 0) {
        const KDExceptionCode code = cutBody.code.value_or(xRecvDisconnected);
        throw KDException(code, __FILE__, __LINE__, "", KDExceptionCodeName(code),
                          static_cast<const KDException*>(nullptr), "Injected cut: the answer body ended early");
    }
    return object.modified;
}

int64_t MemoryStorageRequest::WriteFile(const char* name, int64_t length, HTTPReadCallback readCallback, void* readData,
                                        bool wantModifiedTime, const char* extraHeaders, CStr* etag) {
    if (length > 0 && readCallback == nullptr) KD_THROW_MSG(xAssertFailed, "readCallback != NULL");
    CutBody cutBody;
    Begin({"PUT", name, length}, &cutBody);
    const int64_t cut = cutBody.keep;
    std::string data;
    const int64_t take = cut >= 0 ? std::min(cut, length) : length;
    int64_t keepLimit = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        keepLimit = keepLimit_;
    }
    // The limit itself is still kept: with a limit of 1000, a body of 1000 bytes is stored and one
    // of 1001 is counted. A limit of 0 keeps only empty bodies.
    const bool countOnly = keepLimit >= 0 && length > keepLimit;
    char buffer[kBlock];
    int64_t moved = 0;
    while (moved < take) {
        int got = 0;
        const int max = int(std::min<int64_t>(kBlock, length - moved));
        // A callback that reports failure, delivers nothing or claims more than was asked for ends
        // the write before anything is stored.
        if (!readCallback(buffer, &got, max, readData) || got <= 0 || got > max)
            KD_THROW_MSG(xInsufficientData, "The body ended before its length");
        if (!countOnly) data.append(buffer, size_t(got));
        moved += got;
    }
    // Throws before the object is built, so an existing object of that name stays as it was.
    if (cut >= 0) {
        const KDExceptionCode code = cutBody.code.value_or(xSendDisconnected);
        throw KDException(code, __FILE__, __LINE__, "", KDExceptionCodeName(code),
                          static_cast<const KDException*>(nullptr), "Injected cut: the upload ended early");
    }
    if (!countOnly) data.resize(size_t(length));
    Object object{std::move(data), extraHeaders ? extraHeaders : "", {}, CurrentTime()};
    if (countOnly)
        object.counted = length;
    else
        object.etag = Md5Hex(object.data);
    const int64_t modified = object.modified;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Must come before the move, which leaves object.etag unspecified. The bucket is looked up
        // only now, so a missing one gives its 404 after the body has been read.
        if (etag != nullptr) *etag = object.etag.c_str();
        CurrentBucketLocked()[KeyLocked(name)] = std::move(object);
    }
    ReportBandwidth(bwWrite, length);
    return wantModifiedTime ? modified : 0;
}

int64_t MemoryStorageRequest::UploadEmptyFile(const char* name, bool wantModifiedTime) {
    // Length 0 lets the null read callback through; the request is logged as a PUT.
    return WriteFile(name, 0, nullptr, nullptr, wantModifiedTime, nullptr, nullptr);
}

void MemoryStorageRequest::DeleteFile(const char* name) {
    Begin({"DELETE", name, 0});
    std::lock_guard<std::mutex> guard(lock_);
    Bucket& bucket = CurrentBucketLocked();
    // A missing object is ignored unless missingDeleteThrows_ is set; a missing bucket gives 404
    // either way.
    if (bucket.erase(KeyLocked(name)) == 0 && missingDeleteThrows_) ThrowStatus(404, "Object delete failed", name);
}

void MemoryStorageRequest::CopyFile(const char* source, const char* destination, const char* headers,
                                    void (*progress)(void*), void* progressData, BaseStorageRequest* sourceRequest) {
    MemoryStorageRequest* from = this;
    if (sourceRequest != nullptr) {
        from = dynamic_cast<MemoryStorageRequest*>(sourceRequest);
        if (from == nullptr) KD_THROW_MSG(xNotSupported, "Copy source is not an in-memory request");
    }
    // The copy is numbered, logged and failed on the destination request alone; the source
    // request's log and faults are not involved.
    Begin({"COPY", destination, 0});
    if (progress != nullptr) progress(progressData);
    Object object;
    {
        // The two locks are taken one after the other, never together. Holding both would deadlock
        // a copy within one request, as the mutex is not recursive, and could deadlock two
        // requests copying in opposite directions.
        std::lock_guard<std::mutex> guard(from->lock_);
        Bucket& bucket = from->CurrentBucketLocked();
        auto it = bucket.find(from->KeyLocked(source));
        if (it == bucket.end()) ThrowStatus(404, "Object copy failed", source);
        object = it->second;
    }
    // Headers are replaced even when null, which clears them. The ETag and any counted length
    // carry over because the content is unchanged.
    object.headers = headers ? headers : "";
    object.modified = CurrentTime();
    std::lock_guard<std::mutex> guard(lock_);
    CurrentBucketLocked()[KeyLocked(destination)] = std::move(object);
}

CStr MemoryStorageRequest::HeadObject(const char* name, KelvorHTTPResult& result) {
    const int injected = Begin({"HEAD", name, 0}, nullptr, true);
    std::lock_guard<std::mutex> guard(lock_);
    // A missing bucket throws even here, whereas a missing object is reported through
    // result.status.
    Bucket& bucket = CurrentBucketLocked();
    auto it = bucket.find(KeyLocked(name));
    // Clears headers left from an earlier use, so a failed HEAD returns none.
    result.headers.Empty();
    if (injected != 0) {
        result.status = injected;
    } else if (it == bucket.end()) {
        result.status = 404;
    } else {
        const Object& o = it->second;
        result.status = 200;
        const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(o.Size()) + "\r\nETag: \"" +
                                    o.etag + "\"\r\nLast-Modified: " + TimeToHTTPTimeStr(o.modified).GetString() +
                                    "\r\n" + o.headers;
        result.headers = headers.c_str();
    }
    // Returns bucket and full key: bucket "b", prefix "p/" and name "x" give "b/p/x".
    return CStr((bucket_ + "/" + KeyLocked(name)).c_str());
}

void MemoryStorageRequest::GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData,
                                           CStr* marker, int maxCount, const char* delimiter) {
    // The position is a full stored key, bucket prefix included, both in the incoming marker and
    // in the one handed back.
    std::string running = marker ? marker->GetString() : "";
    const std::string delim = delimiter ? delimiter : "";
    int count = 0;
    bool truncated = false;
    bool stopped = false;
    do {
        // Each page is a request of its own, so a fault can be aimed at a later page of one
        // listing.
        Begin({"LIST", prefix ? prefix : "", int64_t(running.size())});
        std::vector<Listed> page;
        std::string cut;  // keyPrefix, cut from every name handed out
        {
            std::lock_guard<std::mutex> guard(lock_);
            const Bucket& bucket = CurrentBucketLocked();
            // Copied with the page, so that a SetBucket during the callbacks cannot change how
            // much is cut from the names.
            cut = keyPrefix_;
            const std::string under = keyPrefix_ + (prefix ? prefix : "");
            truncated = false;
            // Resuming strictly after the last name, not at a position, keeps the listing correct
            // when callbacks delete objects already handed out.
            for (auto it = bucket.upper_bound(running); it != bucket.end(); ++it) {
                const std::string& key = it->first;
                if (key.compare(0, under.size(), under) != 0) {
                    // Keys are sorted, so the first one past the prefix ends the scan. For "b/",
                    // key "a" is skipped and "c" stops the loop.
                    if (key > under) break;
                    continue;
                }
                Listed item{fotObject, key, it->second.Size(), it->second.modified, it->second.etag};
                if (!delim.empty()) {
                    // The search starts behind the prefix, so delimiters inside it do not count.
                    // With prefix "a/" and delimiter "/", the keys "a/b/1", "a/b/2" and "a/c" list
                    // as common prefix "a/b/" and object "a/c".
                    const size_t at = key.find(delim, under.size());
                    if (at != std::string::npos) {
                        item = {fotCommonPrefix, key.substr(0, at + delim.size()), 0, CurrentTime(), ""};
                        // Drops repeats of a common prefix, both within this page and after a page
                        // that ended on it: resuming after "a/b/" meets "a/b/1" again, which folds
                        // to the same name.
                        if (item.key <= running || (!page.empty() && page.back().key == item.key)) continue;
                    }
                }
                // Checked after repeats are dropped, so truncated means that another distinct name
                // really follows.
                if (int(page.size()) == pageSize_) {
                    truncated = true;
                    break;
                }
                page.push_back(std::move(item));
            }
        }
        for (const Listed& item : page) {
            running = item.key;
            ++count;
            if (!callback(item.type, item.key.c_str() + cut.size(), item.size, item.modified, item.etag.c_str(),
                          userData)) {
                stopped = true;
                break;
            }
        }
    } while (truncated && !stopped && (maxCount == 0 || count < maxCount));
    if (marker != nullptr) *marker = truncated ? running.c_str() : "";
}

KFoundFileListPtr MemoryStorageRequest::GetObjectList(const char* prefix, CStr* marker, int maxCount,
                                                      const char* delimiter) {
    KFoundFileListPtr list(new KFoundFileList);
    GetObjectListCB(prefix, AddFoundObject, list.get(), marker, maxCount, delimiter);
    return list;
}

KFoundFileListPtr MemoryStorageRequest::GetBucketList() {
    Begin({"BUCKETS", "", 0});
    KFoundFileListPtr list(new KFoundFileList);
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [name, objects] : buckets_) list->PutRear(new KFoundFile(name.c_str(), false, 0, 0));
    return list;
}

bool MemoryStorageRequest::CheckBucketExists(const char* bucketText) {
    std::string bucket, prefix;
    SplitBucketText(bucketText, bucket, prefix);
    Begin({"BUCKETS", bucket, 0});
    std::lock_guard<std::mutex> guard(lock_);
    // Any prefix in the text is ignored, and the current bucket stays selected.
    return buckets_.count(bucket) != 0;
}

bool MemoryStorageRequest::IsBucketUS(const char*) { return true; }

// Makes no request and does not check that the bucket exists; a missing one shows at the next
// operation that needs it.
void MemoryStorageRequest::SetBucket(const char* bucketAndPrefix, bool) {
    std::string bucket, prefix;
    SplitBucketText(bucketAndPrefix, bucket, prefix);
    std::lock_guard<std::mutex> guard(lock_);
    bucket_ = bucket;
    keyPrefix_ = prefix;
}

void MemoryStorageRequest::CreateAndSetBucket(const char* bucketText, const char*) {
    SetBucket(bucketText, true);
    std::string bucket, prefix;
    SplitBucketText(bucketText, bucket, prefix);
    Begin({"MKBUCKET", bucket, 0});
    std::lock_guard<std::mutex> guard(lock_);
    // Creates the bucket if absent and leaves the contents of an existing one alone.
    buckets_[bucket];
}

void MemoryStorageRequest::DeleteEmptyBucket() {
    std::string name;
    {
        std::lock_guard<std::mutex> guard(lock_);
        name = bucket_;
    }
    // The name was copied first because Begin must run unlocked; the bucket is looked up afresh
    // afterwards, since the hook may have changed the store.
    Begin({"RMBUCKET", name, 0});
    std::lock_guard<std::mutex> guard(lock_);
    auto it = buckets_.find(name);
    if (it == buckets_.end()) ThrowStatus(404, "Bucket delete failed", name);
    if (!it->second.empty()) ThrowStatus(409, "Bucket delete failed", name);
    // bucket_ still names the erased bucket, so later object requests give 404 until a bucket is
    // set or created.
    buckets_.erase(it);
}

void MemoryStorageRequest::DeleteBucketAndContents(const char* bucketText) {
    if (!CheckBucketExists(bucketText)) return;
    std::string bucket, prefix;
    SplitBucketText(bucketText, bucket, prefix);
    // Selects the bucket without its prefix, so the listing covers every object; otherwise the
    // removal below could meet a remaining one and answer 409.
    SetBucket(bucket.c_str(), true);
    // The cast fixes which pointer type passes through void*, which keeps no type information for
    // the callback.
    GetObjectListCB("", DeleteFoundObject, static_cast<BaseStorageRequest*>(this), nullptr, 0, nullptr);
    DeleteEmptyBucket();
}

void MemoryStorageRequest::SetPageSize(int names) {
    std::lock_guard<std::mutex> guard(lock_);
    // At least 1, because a page size of 0 would yield empty truncated pages and the listing loop
    // would not advance.
    pageSize_ = std::max(1, names);
}

void MemoryStorageRequest::SetMissingDeleteThrows(bool throws) {
    std::lock_guard<std::mutex> guard(lock_);
    missingDeleteThrows_ = throws;
}

void MemoryStorageRequest::FailRequest(int nth, bool always, int status, KDExceptionCode code) {
    std::lock_guard<std::mutex> guard(lock_);
    // Converts to an absolute number: after 5 requests, nth 1 gives 6. Values below 1 count as the
    // next request.
    failAt_ = requests_ + std::max(1, nth);
    failAlways_ = always;
    failStatus_ = status;
    failCode_ = code;
}

void MemoryStorageRequest::CutBodyShort(int nth, int64_t keep, std::optional<KDExceptionCode> code) {
    std::lock_guard<std::mutex> guard(lock_);
    // Replaces an earlier cut. A keep of 0 still cuts, as only negative values mean no cut.
    cut_ = {requests_ + std::max(1, nth), std::max<int64_t>(0, keep), code};
}

void MemoryStorageRequest::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> guard(lock_);
    delay_ = delay;
}

void MemoryStorageRequest::SetHook(std::function<void(const Call&)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
}

void MemoryStorageRequest::SetKeepBytesUpTo(int64_t limit) {
    std::lock_guard<std::mutex> guard(lock_);
    keepLimit_ = limit;
}

// Page size, keep limit, missing-delete behaviour and the request count stay as they are.
void MemoryStorageRequest::ClearFaults() {
    std::lock_guard<std::mutex> guard(lock_);
    failAt_ = 0;
    failAlways_ = false;
    cut_ = {};
    delay_ = std::chrono::milliseconds(0);
    hook_ = nullptr;
}

std::vector<MemoryStorageRequest::Call> MemoryStorageRequest::Log() const {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

void MemoryStorageRequest::ClearLog() {
    std::lock_guard<std::mutex> guard(lock_);
    // requests_ is untouched, so scheduled faults keep their place.
    log_.clear();
}

bool MemoryStorageRequest::HasObject(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto b = buckets_.find(bucket_);
    // A missing bucket counts as a missing object here instead of throwing.
    return b != buckets_.end() && b->second.count(KeyLocked(name)) != 0;
}

MemoryStorageRequest::Object MemoryStorageRequest::GetObject(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto b = buckets_.find(bucket_);
    if (b == buckets_.end()) return {};
    auto it = b->second.find(KeyLocked(name));
    return it == b->second.end() ? Object{} : it->second;
}

void MemoryStorageRequest::PutObject(const std::string& name, const std::string& data, const std::string& headers) {
    Object object{data, headers, Md5Hex(data), CurrentTime()};
    std::lock_guard<std::mutex> guard(lock_);
    // Unlike WriteFile, this creates a missing bucket, and it keeps the bytes whatever the keep
    // limit is.
    buckets_[bucket_][KeyLocked(name)] = std::move(object);
}

size_t MemoryStorageRequest::ObjectCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    auto b = buckets_.find(bucket_);
    if (b == buckets_.end()) return 0;
    size_t n = 0;
    for (const auto& [key, object] : b->second)
        if (key.compare(0, keyPrefix_.size(), keyPrefix_) == 0) ++n;
    return n;
}

#pragma once
// A storage request whose object operations are test functions and whose
// other operations do nothing: a base for tests of what the base class and
// the locking wrapper add, without any network.

#include <functional>

#include "network/BaseStorageRequest.h"

class FakeStorageRequest : public BaseStorageRequest {
public:
    std::function<int64_t(const char* name, int64_t length)> onWrite;  // null: returns 0
    std::function<void(const char* name)> onDelete;                    // null: nothing

    int64_t ReadFile(const char*, HTTPDataCallback, HTTPHeadersCallback, void*, int64_t) override { return 0; }
    int64_t WriteFile(const char* name, int64_t length, HTTPReadCallback, void*, bool, const char*, CStr*) override {
        return onWrite ? onWrite(name, length) : 0;
    }
    int64_t UploadEmptyFile(const char* name, bool) override {
        return WriteFile(name, 0, nullptr, nullptr, false, nullptr, nullptr);
    }
    void DeleteFile(const char* name) override {
        if (onDelete) onDelete(name);
    }
    CStr GetFileHeaders(const char*) override { return CStr(); }
    int64_t GetLastModifiedTime(const char*, int64_t*, CStr*) override { return -1; }
    CStr GetObjectEtag(const char*, int64_t*) override { return CStr(); }
    bool CheckObjectExists(const char*) override { return false; }
    KFoundFileListPtr GetObjectList(const char*, CStr*, int, const char*) override {
        return KFoundFileListPtr(new KFoundFileList);
    }
    void GetObjectListCB(const char*, ObjectListCallback, void*, CStr*, int, const char*) override {}
    KFoundFileListPtr GetBucketList() override { return KFoundFileListPtr(new KFoundFileList); }
    bool CheckBucketExists(const char*) override { return false; }
    bool IsBucketUS(const char*) override { return true; }
    void SetBucket(const char*, bool) override {}
    void CreateAndSetBucket(const char*, const char*) override {}
    void DeleteEmptyBucket() override {}
    void DeleteBucketAndContents(const char*) override {}
};

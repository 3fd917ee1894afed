// The storage conformance suite on the in-memory store.
#include "tests/network/StorageConformance.h"
#include "tests/support/shared/MemoryStorageRequest.h"

// Rows are named by their store type (a name generator would hide it from ctest).
namespace storage_rows {

struct MemoryStore {
    static constexpr const char* Name = "Memory";
    static constexpr bool FoldsByDelimiter = true;
    static constexpr bool MissingDeleteThrows = false;
    static constexpr bool ReadAtTheEndIsComplete = true;
    static constexpr int PageSize = 50;

    void SetUp() { request.SetPageSize(PageSize); }
    void TearDown() {}
    BaseStorageRequest& Request() { return request; }
    std::string MetaLine(const std::string& name, const std::string& value) {
        return "x-amz-meta-" + name + ": " + value + "\r\n";
    }
    bool Copy(const char* source, const char* destination, const std::string& meta) {
        request.CopyFile(source, destination, meta.c_str(), nullptr, nullptr, nullptr);
        return true;
    }

    MemoryStorageRequest request;
};

}  // namespace storage_rows

INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, StorageConformance, ::testing::Types<storage_rows::MemoryStore>);

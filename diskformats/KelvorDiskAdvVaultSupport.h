#pragma once
// What the vault files of the advanced disk share: a listing collected into
// names and sizes, the check of a vault GUID handed in by the engine, and a
// vault list owned until it is handed over.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/KelvorList.h"

class BaseStorageRequest;

// One listed object.
struct VaultObject {
    std::string name;  // the full object name
    int64_t size = 0;  // bytes
};

// Every object (no common prefixes) under prefix, at most maxCount (0: all).
std::vector<VaultObject> ListVaultObjects(BaseStorageRequest& storage, const char* prefix, int maxCount);

// The vault GUID as given; 13 "Invalid backup vault: %s" when it is empty or
// holds '/', which would reach the objects of another vault.
CStr CheckedVaultName(const char* vault);

// Deletes a vault list with its elements unless it was released.
template <class List>
struct VaultListDeleter {
    void operator()(List* list) const { DeleteKelvorList(list, true); }
};
template <class List>
using VaultListPtr = std::unique_ptr<List, VaultListDeleter<List>>;
template <class List>
VaultListPtr<List> NewVaultList() {
    return VaultListPtr<List>(new List());
}

class BucketConfig;
// The plus server's machine key: the service configuration's id ("configGUID").
CStr VaultMachineKey(const BucketConfig* settings);

#pragma once
// BackupJobOracle: answers the "bjo." methods for one backup job's settings,
// reached by object handle. It answers "bjo.Delete" (it leaves the dispatcher
// and is deleted once the response is complete); every other method fails
// with 114.
//
// Ownership: owns the job; the dispatcher owns the oracle once registered.
// Thread safety: one call at a time (the dispatcher serialises requests).

#include <memory>

#include "xmlrpc/KXRCallable.h"

class BackupJobConfig;

class BackupJobOracle : public KXRCallable {
public:
    explicit BackupJobOracle(std::unique_ptr<BackupJobConfig> job);
    ~BackupJobOracle() override;
    BackupJobOracle(const BackupJobOracle&) = delete;
    BackupJobOracle& operator=(const BackupJobOracle&) = delete;

    const BackupJobConfig* GetJob() const { return job_.get(); }
    void HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) override;

private:
    std::unique_ptr<BackupJobConfig> job_;  // the job's settings
};

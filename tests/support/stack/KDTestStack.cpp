/*
 * Runs the real online disk stack against a local object store. PointStackAtStore fills
 * process-wide endpoint settings, so it has to run before a request or a stack that should use
 * them, and the last call wins. WriteSettingsFile produces the XML that the KDTestStack
 * constructor loads; from the first disk in it the constructor builds the format disk and the
 * queue, which Mount can then hand to FUSE. Teardown goes the other way: unmount, release the
 * stack's threads, then let the members go. KDTestStackBucket stands apart from the stack and must
 * exist on the store before a stack uses it.
 */
#include "tests/support/stack/KDTestStack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "configuration/BucketConfig.h"
#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskformats/KelvorDiskAsync.h"
#include "diskformats/OnlineDiskStack.h"
#include "foundation/KDException.h"
#include "foundation/KRandom.h"
#include "localaccess/KelvorFuse.h"
#include "network/KelvorHTTP.h"
#include "network/KelvorOnlineCheck.h"
#include "network/S3Request.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

void SignAsTester(S3Request& request) {
    request.SetAccessKeys(KDTestSwift::Get().S3AccessKey().c_str(), KDTestSwift::Get().S3SecretKey().c_str());
}

// Answers online from a script whose fallback is "OK"; the script's clock only
// stamps its calls.
struct AlwaysOnline {
    // Declared before script, which is built from *clock and keeps a reference to it; swapping the
    // two members would bind that reference to an unset pointer.
    std::shared_ptr<KDFakeClock> clock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*clock);
};

// names is the vector EmptyBucket passes through the listing call as an untyped pointer, so both
// sides must agree on its type. Entries other than objects are passed over.
bool CollectObject(FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* names) {
    if (type == fotObject) static_cast<std::vector<std::string>*>(names)->emplace_back(name);
    return true;
}

// Deletes every object of the bucket, kDeleters at a time (the store serves
// requests in parallel, one at a time a thousand files take a minute).
// Failures are left to the bucket's own removal.
void EmptyBucket(const std::string& bucket) {
    constexpr size_t kDeleters = 8;
    std::vector<std::string> names;
    {
        S3Request request;
        SignAsTester(request);
        request.SetBucket(bucket.c_str(), true);
        request.GetObjectListCB("", CollectObject, &names, nullptr, 0, nullptr);
    }
    std::vector<std::thread> deleters;
    // Deleter d takes every eighth name from d on: with 20 names, deleter 3 removes 3, 11 and 19.
    // No index falls to two threads and names is only read, so no lock is needed. With 3 names
    // just 3 threads start. d is captured by value because the loop goes on changing it.
    for (size_t d = 0; d < kDeleters && d < names.size(); ++d)
        deleters.emplace_back([&, d] {
            // An exception leaving a thread function would end the process, so it is caught here.
            // The first failure also ends this deleter's share; the other threads carry on.
            try {
                S3Request request;
                SignAsTester(request);
                request.SetBucket(bucket.c_str(), true);
                for (size_t i = d; i < names.size(); i += kDeleters) request.DeleteFile(names[i].c_str());
            } catch (const KDException&) {
            }
        });
    // The threads use bucket and names by reference, so they must finish before this function
    // returns; destroying an unjoined thread would also terminate the process.
    for (auto& deleter : deleters) deleter.join();
}

}  // namespace

// HTTP is set up once.
void PointStackAtStore(const std::string& storeHost) {
    static std::once_flag once;
    std::call_once(once, [] { KelvorHTTP::GlobalInit(); });
    const KDTestSwift& swift = KDTestSwift::Get();
    LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, storeHost.empty() ? swift.S3Host() : storeHost);
    LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, swift.CaFile());
}

KDTestStackBucket::KDTestStackBucket(const std::string& name) {
    static std::atomic<int> counter{0};
    // In process 1234 the first bucket for "disk" is "disk-1234-0". Cutting the prefix at 40 keeps
    // the name within S3's limit of 63 characters: 40 + 1 + 10 + 1 + 10 = 62 at the longest.
    name_ = name.substr(0, 40) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    Create();
}

std::unique_ptr<KDTestStackBucket> KDTestStackBucket::Advanced() {
    char hex[33];
    GetRandomHexString(hex, 32);
    // The constructor is private, so std::make_unique cannot reach it. The name has 4 + 32 + 3 =
    // 39 characters.
    return std::unique_ptr<KDTestStackBucket>(new KDTestStackBucket(Exact{}, std::string("kd2-") + hex + "-us"));
}

KDTestStackBucket::KDTestStackBucket(Exact, std::string name) : name_(std::move(name)) { Create(); }

// When this throws, the constructor calling it fails too and the destructor does not run, so no
// removal is tried.
void KDTestStackBucket::Create() {
    PointStackAtStore();
    S3Request request;
    SignAsTester(request);
    request.CreateAndSetBucket(name_.c_str(), nullptr);
}

// KDException must not leave a destructor, as that would end the process. The parallel emptying
// goes first, so that the final request has little left to delete one by one.
KDTestStackBucket::~KDTestStackBucket() {
    try {
        // Straight to the store, whatever stand-in the last stack went through.
        PointStackAtStore();
        EmptyBucket(name_);
        S3Request request;
        SignAsTester(request);
        request.DeleteBucketAndContents(name_.c_str());
    } catch (const KDException&) {
        // A bucket left behind goes with the store's folder.
    }
}

void KDTestStack::WriteSettingsFile(const std::string& file, const Settings& settings) {
    const KDTestSwift& swift = KDTestSwift::Get();
    GlobalConfig config;
    std::string cache = settings.cacheFolder;
    // The emptiness test must come first, since back() on an empty string is undefined. "/tmp/c"
    // becomes "/tmp/c/".
    if (cache.empty() || cache.back() != '/') cache += '/';
    config.cacheDirectory.Set(cache.c_str());
    config.amazonAccounts.PutRear(
        ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
    // Handed over to config below, so it is not deleted here. The disk carries just the access
    // key; the matching secret is in the account entry above.
    auto* disk = new BucketConfig();
    disk->bucketName.Set(settings.bucket.c_str());
    disk->accessKey.Set(swift.S3AccessKey().c_str());
    disk->retryCount.Set(settings.retryCount);
    disk->encryptionKey.Set(settings.encryptionKey.c_str());
    disk->linuxAllowOthers.Set(settings.allowOthers);
    disk->networkDrive.mountPath.Set(settings.mountPath.c_str());
    config.AddBucketConfig(disk);
    KelvorConfigFile::SaveConfigToFile(file.c_str(), &config, DisallowUserInteraction);
}

KDTestStack::KDTestStack(const std::string& settingsFile, const std::string& tempFolder,
                         const KDTestStackOptions& options)
    : tempFolder_(tempFolder) {
    PointStackAtStore(options.storeHost);
    config_.reset(KelvorConfigFile::LoadGlobalConfigFromFile("", false, settingsFile.c_str()));
    if (!config_) throw std::runtime_error("no settings in " + settingsFile);
    bucket_ = config_->buckets.GetFirst();
    if (!bucket_) throw std::runtime_error("no online disk in " + settingsFile);
    // An existing folder is reused. mkdir makes one level, so the parent must already be there.
    if (mkdir(tempFolder_.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + tempFolder_);

    // Shared by all stacks of the process and kept until it ends, so its script collects the calls
    // of each of them.
    static AlwaysOnline always;
    online_ = std::make_unique<KelvorOnlineCheck>(always.script->MakeHost(always.script));
    // The manager asks for an immediate answer before it starts a disk; without
    // it the queue's first operation waits a second for the recheck thread.
    if (!online_->IsOnlineNow()) throw std::runtime_error("the online check stand-in answered offline");
    const std::shared_ptr<KDClock> clock = options.clock ? options.clock : KDClock::System();
    // The stack gets a bare pointer to the online check, so online_ must outlive it; the header
    // declares online_ before stack_, which destroys them in the right order.
    stack_ = std::make_unique<OnlineDiskStack>(OnlineDiskStack::Parts{clock, online_.get(), nullptr});
    stack_->Build(btAdv, bucket_, nullptr, nullptr, nullptr);
}

// Unmounting comes first because open files are still uploaded through the queue, which Release
// then stops.
KDTestStack::~KDTestStack() {
    Unmount();
    // The threads stop before the destructors change what their virtual calls reach.
    if (stack_) stack_->Release();
}

KelvorDiskAPI& KDTestStack::Disk() { return *stack_->Queue(); }

KelvorDiskAsync& KDTestStack::Queue() { return *stack_->Queue(); }

KelvorDiskAPI& KDTestStack::FormatDisk() { return *stack_->FormatDisk(); }

// "/mnt/kd ro" gives "/mnt/kd". Without a blank, find answers npos and substr returns the whole
// text.
std::string KDTestStack::MountPoint() const {
    const std::string mountText = bucket_->networkDrive.mountPath.Get().GetString();
    return mountText.substr(0, mountText.find(' '));
}

void KDTestStack::Mount() {
    if (handle_) return;
    kd::fuse::Mount(bucket_->networkDrive.mountPath.Get().GetString(), tempFolder_.c_str(), stack_->Queue(), &handle_,
                    bucket_->linuxAllowOthers.Get());
}

// Clearing the handle lets the destructor call this again after a test has already unmounted.
void KDTestStack::Unmount() {
    if (!handle_) return;
    kd::fuse::Unmount(handle_);
    handle_ = nullptr;
}

// An empty queue is a momentary answer: it tells something about the store only while nobody adds
// further changes.
bool KDTestStack::Drain(std::chrono::milliseconds timeout) {
    // The queue tells no one when it empties: look often, it is cheap.
    return Eventually([&] { return stack_->Queue()->QueuedOperationCount() == 0; }, timeout);
}

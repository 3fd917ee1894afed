#pragma once
// Reads the file calls a restore or a sync download made (recorded by the
// fault-injecting seam) for one destination: did its new content replace it
// durably? The last write of its temporary, then a sync that covers it (the
// temporary's own fsync, or a syncfs made through a temporary of the same
// batch), then one rename of the temporary over the destination, then a sync
// of the destination's folder; and the destination never unlinked, so there
// is no moment without the old file or the new one.

#include <string>
#include <vector>

#include "tests/support/shared/FaultInjectingFileSystem.h"

// An empty text when the calls replaced destination durably; else what was
// missing or out of order, with the calls that touched it.
inline std::string DurableReplaceFault(const std::vector<FaultInjectingFileSystem::RecordedCall>& calls,
                                       const std::string& destination) {
    const std::string suffix = ".$$$restoring$$$";
    const size_t slash = destination.rfind('/');
    const std::string folder = destination.substr(0, slash);
    const std::string temporary = folder + "/." + destination.substr(slash + 1) + suffix;
    const auto isTemporary = [&](const std::string& subject) {
        return subject.size() > suffix.size() &&
               subject.compare(subject.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    std::string seen;
    long lastWrite = -1, sync = -1, rename = -1, folderSync = -1;
    int renames = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        const long at = static_cast<long>(i);
        if (call.subject == temporary || call.subject == destination || call.subject.find(temporary + " -> ") == 0 ||
            (call.call == FileCall::kSync && call.subject == folder))
            seen += std::to_string(i) + " " + FileCallName(call.call) + " " + call.subject + "\n";
        if (call.call == FileCall::kWrite && call.subject == temporary) {
            lastWrite = at;
            sync = rename = folderSync = -1;
        }
        if (call.call == FileCall::kSync && lastWrite >= 0 && sync < 0 && rename < 0 && isTemporary(call.subject))
            sync = at;
        if (call.call == FileCall::kRename && call.subject == temporary + " -> " + destination) {
            ++renames;
            rename = at;
        }
        if (call.call == FileCall::kSync && rename >= 0 && folderSync < 0 && call.subject == folder) folderSync = at;
        if (call.call == FileCall::kUnlink && call.subject == destination)
            return "the destination was unlinked\n" + seen;
    }
    if (lastWrite < 0) return "no write of the temporary\n" + seen;
    if (sync < 0 || (rename >= 0 && sync > rename)) return "no sync of the data before the rename\n" + seen;
    if (renames != 1 || rename < 0) return "not one rename over the destination\n" + seen;
    if (folderSync < 0) return "no sync of the folder after the rename\n" + seen;
    return {};
}

/*
 * Formats the calls whose arguments need more than one simple line into space-separated text, and
 * reads the recorded lines back. Enums and bools are written as decimal numbers, so expected texts
 * in tests depend on the enumerator values.
 */
#include "tests/backup/support/RecordingSelectionView.h"

#include "backup/KFoundBackupFileList.h"
#include "foundation/KelvorStringArray.h"

int RecordingSelectionView::AddFolderTreeNode(int nodeID, int parentID, BackupNodeType type, const char* name,
                                              const char* path, bool placeholder, BackupNodeCheckState state,
                                              FolderIconType icon, const char* data) {
    // The data field comes last, so empty data leaves a trailing space that an exact comparison
    // must include.
    Add("AddFolderTreeNode " + std::to_string(nodeID) + " " + std::to_string(parentID) + " " + std::to_string(type) +
        " " + name + " " + path + " " + std::to_string(placeholder) + " " + std::to_string(state) + " " +
        std::to_string(icon) + " " + data);
    // An empty path gets a line but no map entry; a repeated path keeps only its latest id.
    if (*path) nodeByPath[path] = nodeID;
    return nodeID;
}

void RecordingSelectionView::AddFile(const char* name, int64_t size, BackupFileIncludeState state) {
    Add(std::string("AddFile ") + name + " " + std::to_string(size) + " " + std::to_string(state));
}

void RecordingSelectionView::AddFiles(KFoundBackupFileList& files) { Add("AddFiles " + std::to_string(files.Count())); }

void RecordingSelectionView::UpdateFileTypeCount(const char* type, int count, int64_t size,
                                                 const KelvorStringArray* members) {
    std::string line =
        std::string("UpdateFileTypeCount ") + type + " " + std::to_string(count) + " " + std::to_string(size);
    // With members a and b the line ends in " a b"; with null it stops after the size.
    if (members)
        for (int i = 0; i < members->Count(); ++i) line += " " + std::string(members->GetAt(i)->GetString());
    Add(line);
}

std::vector<std::string> RecordingSelectionView::Take() {
    std::vector<std::string> taken;
    // The swap empties only the lines; messages and node ids stay.
    taken.swap(lines);
    return taken;
}

std::vector<std::string> RecordingSelectionView::With(const std::string& prefix) const {
    std::vector<std::string> found;
    // Matches plain text, not whole words: "AddFile" also finds "AddFiles 3", while "AddFile "
    // with the space does not.
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
}

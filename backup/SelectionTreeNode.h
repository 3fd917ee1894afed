#pragma once
// SelectionTreeNode: one node of the selection editor's folder tree. Id 0 is
// the invisible root; the controller numbers the others from 1 and never
// reuses an id. Only folder nodes carry a path and a computed check state.
// Linked into a KelvorTree through slot 1 (children); slot 0 stays free.

#include "backup/BackupSelectionTypes.h"
#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"

struct SelectionTreeNode : KelvorListLinks<SelectionTreeNode, 2> {
    int id = 0;
    BackupNodeType type = bntRoot;
    CStr name;  // display text
    CStr path;  // local folder path; empty for other kinds
    BackupNodeCheckState checkState = ncsNone;
    CStr data;                                              // a user node's user name
    SelectionTreeNode* parent = nullptr;                    // null for the root
    KelvorList<SelectionTreeNode, KNullMutex, 1> children;  // in the order added; not owned
};

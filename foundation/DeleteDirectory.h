#pragma once
// DeleteDirectory: removes a directory tree.
//
// Regular files are unlinked and subdirectories removed depth first, every
// step relative to the descriptor of the directory it is in, without following
// links: a link (even one swapped in during the walk) is never entered, and the
// tree's own top is not entered when it is a link. Symbolic links, special
// files, directories on another device (mount points) and loops stay in place,
// so the removal of the directories holding them fails.
// Thread safety: no shared state.

// 0 when the tree and path itself are gone; nonzero otherwise (what could be
// removed is gone). An empty or null path gives 0 and deletes nothing.
int DeleteDirectory(const char* path);

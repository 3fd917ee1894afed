#pragma once

// KelvorTree<T>: links nodes into a parent-and-children tree through the nodes'
// own lists. T provides `parent` (T*), `children` (a KelvorList over T with link
// slot 1) and two link slots (KelvorListLinks<T, 2>); slot 0 stays free for
// another container of the user's (a table of nodes by id, say). The tree
// allocates and deletes nothing: the nodes belong to its user, who walks them
// through Root(), the children lists and the parent pointers. One thread at a time.
template <class T>
class KelvorTree {
public:
    KelvorTree() = default;
    KelvorTree(const KelvorTree&) = delete;
    KelvorTree& operator=(const KelvorTree&) = delete;

    // The node becomes the root, with no parent and cleared slot-0 links; a root
    // that also goes into a slot-0 container is inserted there afterwards.
    void SetRootNode(T* node) {
        node->parent = nullptr;
        node->next[0] = nullptr;
        node->prev[0] = nullptr;
        root = node;
    }

    // Appends the node to the parent's children, after those added before.
    void AddNode(T* parent, T* node) {
        parent->children.PutRear(node);
        node->parent = parent;
    }

    T* Root() const { return root; }

private:
    T* root = nullptr;  // null in a new tree; not owned
};

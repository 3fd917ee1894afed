#include <gtest/gtest.h>

#include <vector>

#include "foundation/KelvorHash.h"
#include "foundation/KelvorHashFunctions.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"
#include "foundation/KelvorTree.h"

namespace {

// A node on its parent's children list (slot 1) and on a table by id (slot 0).
struct Node : KelvorListLinks<Node, 2> {
    int Key() const { return id; }
    int id = 0;
    Node* parent = reinterpret_cast<Node*>(this);  // must be overwritten by the tree
    KelvorList<Node, KNullMutex, 1> children;
};

TEST(KelvorTree, RootAndChildrenInOrder) {
    Node root, a, b, c;
    root.id = 1;
    a.id = 2;
    b.id = 3;
    c.id = 4;
    root.next[0] = &a;  // stale links from an earlier use
    KelvorTree<Node> tree;
    EXPECT_EQ(tree.Root(), nullptr);
    tree.SetRootNode(&root);
    EXPECT_EQ(tree.Root(), &root);
    EXPECT_EQ(root.parent, nullptr);
    EXPECT_EQ(root.next[0], nullptr);
    tree.AddNode(&root, &a);
    tree.AddNode(&root, &b);
    tree.AddNode(&a, &c);

    KelvorHash<Node, int, int, 100, KNullMutex, 0> byId(IntHash, IntCompare);
    for (Node* n : {&root, &a, &b, &c}) byId.Insert(n);

    std::vector<int> children;
    for (Node* n : root.children.Walk()) children.push_back(n->id);
    EXPECT_EQ(children, (std::vector<int>{2, 3}));
    EXPECT_EQ(c.parent, &a);
    EXPECT_EQ(byId.Lookup(4)->parent->parent, &root);
}

}  // namespace

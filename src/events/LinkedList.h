#pragma once
// A small doubly linked list of object references. New nodes go in front of
// the root, so taking from the tail gives first-in, first-out order.
#include <cstdint>

namespace vesk {

// Anything a list node can reference; the virtual destructor lets an owning
// list free what it holds.
class TLinkedObject {
public:
    virtual ~TLinkedObject() = default;
};

struct TLinkedNode;
using PLinkedNode = TLinkedNode*;

struct TLinkedNode {
    PLinkedNode Previous = nullptr;
    PLinkedNode Next = nullptr;
    TLinkedObject* Data = nullptr;
};

class TLinkedList {
public:
    explicit TLinkedList(bool OwnObject);
    ~TLinkedList();
    TLinkedList(const TLinkedList&) = delete;
    TLinkedList& operator=(const TLinkedList&) = delete;

    // Puts Item in a new node in front of the root and returns the node.
    PLinkedNode Add(TLinkedObject* Item);
    // Unlinks and frees Node (and its data when the list owns its objects).
    // A null node is ignored.
    void Remove(PLinkedNode Node);
    void Clear();

    int32_t Count() const { return fCount; }
    PLinkedNode Root() const { return fRoot; }
    PLinkedNode Tail() const { return fTail; }

private:
    int32_t fCount = 0;
    PLinkedNode fRoot = nullptr;
    PLinkedNode fTail = nullptr;
    bool fOwnObject;
};

} // namespace vesk

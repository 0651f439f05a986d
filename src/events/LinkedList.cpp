/*
 * Maintains a doubly linked list whose new nodes enter at the root, so the tail is always the
 * oldest node. Remove relinks the neighbours and keeps root, tail and count consistent.
 */
#include "events/LinkedList.h"

namespace vesk {

TLinkedList::TLinkedList(bool OwnObject) : fOwnObject(OwnObject) {}

TLinkedList::~TLinkedList() {
    Clear();
}

PLinkedNode TLinkedList::Add(TLinkedObject* Item) {
    auto* node = new TLinkedNode{nullptr, fRoot, Item};
    // In an empty list the first node becomes both root and tail.
    if (fRoot)
        fRoot->Previous = node;
    else
        fTail = node;
    fRoot = node;
    ++fCount;
    return node;
}

void TLinkedList::Remove(PLinkedNode Node) {
    if (!Node) return;
    if (Node->Previous)
        Node->Previous->Next = Node->Next;
    else
        fRoot = Node->Next;
    if (Node->Next)
        Node->Next->Previous = Node->Previous;
    else
        fTail = Node->Previous;
    // Remove frees the data only when the list owns its objects.
    if (fOwnObject) delete Node->Data;
    delete Node;
    --fCount;
}

void TLinkedList::Clear() {
    // Clear always removes the root, so owned data is freed too.
    while (fRoot)
        Remove(fRoot);
}

} // namespace vesk

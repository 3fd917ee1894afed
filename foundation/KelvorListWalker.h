#pragma once

#include <type_traits>

// Scoped walks over a KelvorList (or anything with its walk protocol). The walk
// holds the list's lock from construction until it runs out or the walker is
// destroyed, so a walk left by break, return or exception still releases it.
// A walker is a range; in a range-for it lives as long as the loop:
//
//     for (T* item : list.Walk()) ...
//
// A removal walk saves each element's successor before handing it out, so the
// current element may be unlinked and deleted:
//
//     for (T* item : list.RemovalWalk())
//         if (Done(item)) { list.Remove(item); delete item; }
//
// Not copyable; one thread per walker.

enum class KelvorWalkDirection { forward, reverse };

// The end of a walk as a range: reached once the walker has no current element.
struct KelvorWalkEnd {};

// Range-for's view of a walker: dereferencing hands out the current element,
// stepping advances the walker itself.
template <class Walker>
class KelvorWalkIterator {
public:
    explicit KelvorWalkIterator(Walker& walking) : walker(&walking) {}

    auto* operator*() const { return walker->Current(); }
    KelvorWalkIterator& operator++() {
        walker->Advance();
        return *this;
    }
    bool operator!=(KelvorWalkEnd) const { return walker->Current() != nullptr; }

private:
    Walker* walker;  // the walker of the loop; outlives the iterator
};

// What both walks share: the walked list, the element handed out, and ending the
// walk once (on Cancel or destruction) unless it ran out by itself.
template <class List>
class KelvorListWalkBase {
protected:
    using Element = std::remove_pointer_t<decltype(std::declval<const List&>().GetFirst())>;

    explicit KelvorListWalkBase(const List& walked) : list(walked) {}
    ~KelvorListWalkBase() { Cancel(); }

public:
    KelvorListWalkBase(const KelvorListWalkBase&) = delete;
    KelvorListWalkBase& operator=(const KelvorListWalkBase&) = delete;

    Element* Current() const { return current; }

    // Ends the walk early; harmless after the walk has run out.
    void Cancel() {
        if (!current) return;
        current = nullptr;
        list.CancelIteration();
    }

protected:
    const List& list;            // the list whose lock the walk holds
    Element* current = nullptr;  // element handed out; null once the walk ended
};

template <class List>
class KelvorListWalker : public KelvorListWalkBase<List> {
    using Base = KelvorListWalkBase<List>;

public:
    explicit KelvorListWalker(const List& walked, KelvorWalkDirection direction = KelvorWalkDirection::forward)
        : Base(walked), forward(direction == KelvorWalkDirection::forward) {
        this->current = forward ? walked.BeginIteration() : walked.BeginReverseIteration();
    }

    // Moves to the next element of the walk; at the end the lock is released.
    typename Base::Element* Advance() {
        if (this->current)
            this->current = forward ? this->list.NextItem(this->current) : this->list.PrevItem(this->current);
        return this->current;
    }

    KelvorWalkIterator<KelvorListWalker> begin() { return KelvorWalkIterator<KelvorListWalker>(*this); }
    KelvorWalkEnd end() const { return {}; }

private:
    bool forward;  // head to tail, or tail to head
};

template <class List>
class KelvorListRemovalWalker : public KelvorListWalkBase<List> {
    using Base = KelvorListWalkBase<List>;

public:
    explicit KelvorListRemovalWalker(const List& walked) : Base(walked) {
        this->current = walked.BeginRemovalIteration(saved);
    }

    typename Base::Element* Advance() {
        if (this->current) this->current = this->list.NextRemovalIteration(saved);
        return this->current;
    }

    KelvorWalkIterator<KelvorListRemovalWalker> begin() { return KelvorWalkIterator<KelvorListRemovalWalker>(*this); }
    KelvorWalkEnd end() const { return {}; }

private:
    typename Base::Element* saved = nullptr;  // successor of the current element, saved before hand-out
};

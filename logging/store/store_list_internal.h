// The action list the pretrigger fills and the back end shares with its writers. Structural
// changes hold the list's lock; a writer steps its iterator without it. That is sound because
// nodes are linked in at the tail only, and cut from the head only once every iterator has
// passed them; the links, the head and the positions are atomics so that a stepping writer sees
// a node only after it was fully built.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "frame/syslogx.h"
#include "logging/store/store_lock_internal.h"

namespace measure::store {

template <class T>
class List;

template <class T>
struct Node {
    std::atomic<Node*> next{nullptr};
    uint32_t size = 0;  // the action's size plus the node's own
    T* action = nullptr;
};

template <class T>
class Iterator {
  public:
    virtual ~Iterator() { detachFromList(); }
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    // The next action, or nullptr at the end; an iterator at the end picks up nodes appended
    // later. Takes no lock.
    T* step() {
        if (!attached_.load(std::memory_order_acquire)) {
            return nullptr;
        }
        Node<T>* cur = cur_.load(std::memory_order_relaxed);
        if (next_ == nullptr) {
            next_ = cur != nullptr ? cur->next.load(std::memory_order_acquire)
                                   : list_->head_.load(std::memory_order_acquire);
            if (next_ == nullptr) {
                return nullptr;
            }
        }
        if (cur != nullptr) {
            pos_.fetch_add(1, std::memory_order_release);
        }
        cur = next_;
        cur_.store(cur, std::memory_order_release);
        next_ = cur->next.load(std::memory_order_acquire);
        return cur->action;
    }

    // Absolute index of the current node.
    uint32_t position() const { return pos_.load(std::memory_order_acquire); }
    bool attached() const { return attached_.load(std::memory_order_acquire); }
    Node<T>* current() const { return cur_.load(std::memory_order_acquire); }

    // Leaves the list's table; the iterator yields nothing afterwards.
    void detachFromList() {
        if (attached_.load(std::memory_order_acquire)) {
            list_->removeIterator(this);
        }
    }

  private:
    friend class List<T>;
    Iterator(List<T>* list, Node<T>* cur, Node<T>* next, uint32_t pos)
        : attached_(true), list_(list), cur_(cur), next_(next), pos_(pos) {}

    std::atomic<bool> attached_;
    List<T>* list_;
    std::atomic<Node<T>*> cur_;  // read by the back end while the owner steps
    Node<T>* next_;
    std::atomic<uint32_t> pos_;
};

template <class T>
class List : public Lock {
  public:
    static constexpr uint32_t MAX_ITERATORS = 16;

    List() = default;
    ~List() override { clear(); }

    // Links the action in at the tail; size is the action's own memory size. False (the action
    // stays with the caller) for no action or no memory.
    bool add(T* action, uint32_t size) {
        if (action == nullptr) {
            return false;
        }
        auto* node = new (std::nothrow) Node<T>;
        if (node == nullptr) {
            syslogx(LOG_ERR_152_P, "List<T>::add() failed to create new node.");
            return false;
        }
        node->size = size + static_cast<uint32_t>(sizeof(Node<T>));
        node->action = action;
        ScopeLock sl(this, "List::add");
        count_++;
        if (count_ > peakCount_) {
            peakCount_ = count_;
        }
        bytes_ += node->size;
        if (bytes_ > peakBytes_) {
            peakBytes_ = bytes_;
        }
        linkTail(node, node);
        return true;
    }

    // Unlinks the head node; the caller destroys node and action.
    Node<T>* del() {
        ScopeLock sl(this, "List::del");
        Node<T>* node = head_.load(std::memory_order_relaxed);
        if (node == nullptr) {
            return nullptr;
        }
        Node<T>* next = node->next.load(std::memory_order_relaxed);
        head_.store(next, std::memory_order_release);
        if (next == nullptr) {
            tail_ = nullptr;
        }
        node->next.store(nullptr, std::memory_order_relaxed);
        count_--;
        removed_.fetch_add(1, std::memory_order_release);
        bytes_ -= node->size;
        return node;
    }

    // Moves every node of src to this list's tail.
    void appendAndClearSrc(List& src) {
        ScopeLock ls(src, "List::concat(src)");
        Node<T>* first = src.head_.load(std::memory_order_relaxed);
        if (first == nullptr) {
            return;
        }
        ScopeLock ld(this, "List::concat(dst)");
        count_ += src.count_;
        if (count_ > peakCount_) {
            peakCount_ = count_;
        }
        bytes_ += src.bytes_;
        if (bytes_ > peakBytes_) {
            peakBytes_ = bytes_;
        }
        linkTail(first, src.tail_);
        src.head_.store(nullptr, std::memory_order_relaxed);
        src.tail_ = nullptr;
        src.count_ = 0;
        src.bytes_ = 0;
    }

    // A new list with the first n nodes (all of them when n >= count); nullptr on a broken chain
    // or no memory.
    List* removeSublist(uint32_t n) {
        auto* out = new (std::nothrow) List;
        if (out == nullptr) {
            return nullptr;
        }
        ScopeLock sl(this, "List::removeSublist");
        Node<T>* first = head_.load(std::memory_order_relaxed);
        if (n == 0 || first == nullptr) {
            return out;
        }
        if (count_ <= n) {
            out->head_.store(first, std::memory_order_relaxed);
            out->tail_ = tail_;
            out->count_ = out->peakCount_ = count_;
            out->bytes_ = out->peakBytes_ = bytes_;
            removed_.fetch_add(count_, std::memory_order_release);
            head_.store(nullptr, std::memory_order_release);
            tail_ = nullptr;
            count_ = 0;
            bytes_ = 0;
            return out;
        }
        Node<T>* last = first;
        uint32_t moved = first->size;
        for (uint32_t i = 1; i < n; i++) {
            Node<T>* next = last->next.load(std::memory_order_relaxed);
            if (next == nullptr) {
                syslogx(LOG_CRIT_P,
                        "List::removeSublist(%u) had unexpected NULL ptr (0x%08X / 0x%08X)", n,
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(first)),
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(last)));
                delete out;  // holds no node yet
                return nullptr;
            }
            last = next;
            moved += last->size;
        }
        head_.store(last->next.load(std::memory_order_relaxed), std::memory_order_release);
        last->next.store(nullptr, std::memory_order_relaxed);
        out->head_.store(first, std::memory_order_relaxed);
        out->tail_ = last;
        out->count_ = out->peakCount_ = n;
        out->bytes_ = out->peakBytes_ = moved;
        count_ -= n;
        removed_.fetch_add(n, std::memory_order_release);
        bytes_ -= moved;
        return out;
    }

    // A new attached iterator, or nullptr when the table is full. A head iterator yields the
    // head first; a tail iterator yields what is appended after the current tail.
    Iterator<T>* createIterator(const char* name, bool fromTail) {
        ScopeLock sl(this, name);
        if (iterCount_ >= MAX_ITERATORS) {
            syslogx(LOG_ERR_152_P, "%s(): Already assigned the maximum number of iterators! %u",
                    name, iterCount_);
            return nullptr;
        }
        const uint32_t removed = removed_.load(std::memory_order_relaxed);
        Iterator<T>* it;
        if (fromTail) {
            it = new (std::nothrow)
                Iterator<T>(this, tail_, nullptr, count_ > 0 ? removed + count_ - 1 : removed);
        } else {
            it = new (std::nothrow)
                Iterator<T>(this, nullptr, head_.load(std::memory_order_relaxed), removed);
        }
        if (it != nullptr) {
            iters_[iterCount_++] = it;
        }
        return it;
    }

    // Destroys every node and action. Iterators still attached are detached first, so that a
    // later step yields nothing instead of walking freed nodes.
    void clear() {
        ScopeLock sl(this, "List::clear()");
        if (iterCount_ != 0) {
            syslogx(LOG_CRIT_152_P,
                    "List::~List(): Iterator count is not equal to zero, dangling references to "
                    "this deleted list will persist!");
            for (uint32_t i = 0; i < iterCount_; i++) {
                iters_[i]->attached_.store(false, std::memory_order_release);
                iters_[i] = nullptr;
            }
            iterCount_ = 0;
        }
        Node<T>* node = head_.load(std::memory_order_relaxed);
        while (node != nullptr) {
            Node<T>* next = node->next.load(std::memory_order_relaxed);
            delete node->action;
            delete node;
            node = next;
        }
        removed_.fetch_add(count_, std::memory_order_release);
        head_.store(nullptr, std::memory_order_release);
        tail_ = nullptr;
        count_ = 0;
        bytes_ = 0;
    }

    // Counters; read them under the lock for a consistent set.
    uint32_t count() const { return count_; }
    uint32_t peakCount() const { return peakCount_; }
    uint32_t removed() const { return removed_.load(std::memory_order_acquire); }
    uint32_t bytes() const { return bytes_; }
    uint32_t peakBytes() const { return peakBytes_; }
    uint32_t iteratorCount() const { return iterCount_; }
    Node<T>* head() const { return head_.load(std::memory_order_acquire); }

  private:
    friend class Iterator<T>;

    // Under the lock: links first..last behind the tail, publishing the chain only once built.
    void linkTail(Node<T>* first, Node<T>* last) {
        Node<T>* tail = tail_;
        if (tail == nullptr) {
            head_.store(first, std::memory_order_release);
        } else {
            tail->next.store(first, std::memory_order_release);
        }
        tail_ = last;
    }

    void removeIterator(Iterator<T>* it) {
        ScopeLock sl(this, "List::removeIterator");
        if (!it->attached_.load(std::memory_order_relaxed)) {
            return;
        }
        for (uint32_t i = 0; i < iterCount_; i++) {
            if (iters_[i] == it) {
                iters_[i] = iters_[--iterCount_];
                iters_[iterCount_] = nullptr;
                break;
            }
        }
        it->attached_.store(false, std::memory_order_release);
    }

    std::atomic<Node<T>*> head_{nullptr};
    Node<T>* tail_ = nullptr;
    uint32_t count_ = 0;
    uint32_t peakCount_ = 0;
    std::atomic<uint32_t> removed_{0};
    uint32_t bytes_ = 0;
    uint32_t peakBytes_ = 0;
    uint32_t iterCount_ = 0;
    Iterator<T>* iters_[MAX_ITERATORS] = {};
};

}  // namespace measure::store

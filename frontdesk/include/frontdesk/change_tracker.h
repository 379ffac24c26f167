// The shared state: ChangeTracker holds it and hands every change to its listeners without
// waiting; Store keeps the one tracker of the application behind a mutex that it takes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "orvale/channel.h"

namespace frontdesk {

// Holds one value of type T (copyable, comparable with ==) and the list of change listeners.
// It does no locking itself: Store keeps it behind one mutex and calls every operation with that
// mutex held. No operation waits, so the mutex is never held across a wait for a listener.
template <class T>
class ChangeTracker {
public:
    // The old and the new value of one change.
    using Change = std::pair<T, T>;

    explicit ChangeTracker(T initial) : value_(std::move(initial)) {}

    // A new listener, which receives the changes made after this call, in order.
    orvale::Receiver<Change> add_change_listener() {
        auto [tx, rx] = orvale::make_unbounded_channel<Change>();
        listeners_.push_back(std::move(tx));
        return std::move(rx);
    }

    const T& value() const { return value_; }
    // The number of real changes so far: the value now is the one after change number
    // version(), and a listener added now receives the changes version() + 1, + 2, ... in order.
    std::uint64_t version() const { return version_; }

    // Applies `edit` (a callable taking T&) to the value; when the value then differs from
    // before, every listener gets (old, new). A listener whose receiving end is gone is dropped.
    template <class Edit>
    void modify(Edit&& edit) {
        T old = value_;
        std::forward<Edit>(edit)(value_);
        if (old == value_) return;
        ++version_;
        Change change(std::move(old), value_);
        std::vector<orvale::Sender<Change>> kept;
        kept.reserve(listeners_.size());
        for (auto& tx : listeners_) {
            // The channels are unbounded, so the send never waits and fails only when the
            // listener is gone.
            if (tx.try_send(change)) kept.push_back(std::move(tx));
        }
        listeners_ = std::move(kept);
    }

    std::size_t listener_count() const { return listeners_.size(); }

private:
    T value_;
    std::uint64_t version_ = 0;
    std::vector<orvale::Sender<Change>> listeners_;
};

// The shared store: the one ChangeTracker of the application behind its mutex. Every operation
// takes the mutex for exactly its own length, so no caller locks it (or forgets to) and edits from
// any thread are serialised. The callables given to modify and the reads run with the mutex held:
// they must be short and must not call back into the store, which would wait for itself.
template <class T>
class Store {
public:
    using Change = typename ChangeTracker<T>::Change;

    // A change listener and the version of the value it starts from: the n-th change it takes
    // is the value of version + n.
    struct Listener {
        orvale::Receiver<Change> changes;
        std::uint64_t version = 0;
    };

    explicit Store(T initial) : tracker_(std::move(initial)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Applies `edit` (a callable taking T&) as one change; see ChangeTracker::modify.
    template <class Edit>
    void modify(Edit&& edit) {
        std::lock_guard lock(mutex_);
        tracker_.modify(std::forward<Edit>(edit));
    }

    // As modify, but only when the mutex is free at once: false, without calling `edit`, when
    // another thread holds it. For a thread that must never wait on the store.
    template <class Edit>
    bool try_modify(Edit&& edit) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        tracker_.modify(std::forward<Edit>(edit));
        return true;
    }

    // Calls `reader` with the value (const T&) and returns its result by value, so nothing
    // that `reader` returns refers into the store after the mutex is released.
    template <class Read>
    auto read(Read&& reader) const {
        std::lock_guard lock(mutex_);
        return std::forward<Read>(reader)(tracker_.value());
    }

    // As read, with the version of the value as second argument, both taken under one lock.
    template <class Read>
    auto read_versioned(Read&& reader) const {
        std::lock_guard lock(mutex_);
        return std::forward<Read>(reader)(tracker_.value(), tracker_.version());
    }

    // As read, but only when the mutex is free at once: false, without calling `reader`, when
    // another thread holds it. For a thread that must never wait on the store.
    template <class Read>
    bool try_read(Read&& reader) const {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        std::forward<Read>(reader)(tracker_.value());
        return true;
    }

    // A copy of the value as it stands.
    T value() const {
        return read([](const T& value) { return value; });
    }

    // A new change listener; it receives the changes made after this call, in order.
    Listener listen() {
        std::lock_guard lock(mutex_);
        return Listener{tracker_.add_change_listener(), tracker_.version()};
    }

private:
    mutable std::mutex mutex_;
    ChangeTracker<T> tracker_;
};

}  // namespace frontdesk

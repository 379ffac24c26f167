// The shared state: ChangeTracker holds it and hands every change to its listeners without
// waiting; Store keeps the one tracker of the application behind its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "orvale/channel.h"

namespace frontdesk {

// Holds one value of type T (copyable, comparable with ==) and the list of change listeners.
// It does no locking itself: its owner keeps it behind one mutex (see Store) and calls every
// operation with that mutex held. No operation waits, so the mutex is never held across a wait
// for a listener.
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

// The shared store: the one ChangeTracker of the application behind its mutex.
template <class T>
struct Store {
    explicit Store(T initial) : tracker(std::move(initial)) {}
    std::mutex mutex;
    ChangeTracker<T> tracker;
};

}  // namespace frontdesk

/*
 * Charges the storage of request bodies to shared and per-address counters, and gives freed memory
 * back to the system in batches. A hold goes through begin, then grow_body charges each
 * enlargement through take before allocating, and end returns the whole charge and reports it to
 * MemoryReturn. Without begin, end does nothing and the charge would stay.
 */
#include "lowlevel/body_memory.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

namespace frontdesk::detail {

void MemoryReturn::freed(std::size_t n) {
    released_ += n;
    if (released_ < kReturnAfter || scheduled_) return;
    scheduled_ = true;
    timer_.expires_after(std::chrono::milliseconds(100));
    // The captured pointer keeps this object alive until the wait completes; bytes reported
    // meanwhile only add to the count reset here.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->scheduled_ = false;
        if (ec) return;
        self->released_ = 0;
        malloc_trim(0);
        ++self->returns_;
    });
}

// With a limit of 16 MiB and per_address 0, 1 MiB is kept back, 15 MiB is shared and one address
// may hold 4 MiB.
BodyMemory::BodyMemory(std::shared_ptr<MemoryReturn> memory_return, std::size_t limit,
                       std::size_t per_address)
    : memory_return_(std::move(memory_return)),
      kept_limit_(limit / 16),
      shared_limit_(limit - limit / 16),
      share_(per_address ? std::min(per_address, limit) : limit / 4) {}

void BodyMemory::begin(Hold& hold, std::string address) {
    hold.address = std::move(address);
    hold.open = true;
    ++addresses_[hold.address].bodies;
}

bool BodyMemory::take(Hold& hold, std::size_t n) {
    Address& a = addresses_[hold.address];
    // add_held can push an address past its share; the inner min then leaves zero room instead of
    // an unsigned wrap.
    if (n > share_ - std::min(share_, a.held)) return false;
    if (n <= shared_limit_ - shared_) {
        shared_ += n;
        hold.shared += n;
    } else if (hold.total() + n <= kSmallBody && a.bodies == 1 && n <= kept_limit_ - kept_) {
        kept_ += n;
        hold.kept += n;
    } else {
        return false;
    }
    a.held += n;
    return true;
}

void BodyMemory::add_held(Hold& hold, std::size_t n) {
    shared_ += n;
    hold.shared += n;
    addresses_[hold.address].held += n;
}

void BodyMemory::end(Hold& hold) {
    if (!hold.open) return;
    hold.open = false;
    shared_ -= std::min(shared_, hold.shared);
    kept_ -= std::min(kept_, hold.kept);
    auto it = addresses_.find(hold.address);
    if (it != addresses_.end()) {
        it->second.held -= std::min(it->second.held, hold.total());
        if (--it->second.bodies == 0) addresses_.erase(it);
    }
    memory_return_->freed(hold.total());
    hold.shared = hold.kept = 0;
}

bool grow_body(std::string& body, std::size_t more, std::size_t limit, BodyMemory& memory,
               BodyMemory::Hold& hold) {
    const std::size_t need = body.size() + more;
    if (need <= body.capacity()) return true;
    // A full capacity of 1000 needing 100 more grows to 1500, or to 1200 under that limit; a
    // larger need wins over both.
    const std::size_t grown = std::min(body.capacity() + body.capacity() / 2, limit);
    const std::size_t wanted = std::max(need, grown);
    // A string of capacity c holds c + 1 bytes: its characters and a terminating zero.
    if (wanted + 1 > hold.total() && !memory.take(hold, wanted + 1 - hold.total())) return false;
    std::string fresh;
    fresh.reserve(wanted);
    fresh.append(body);
    body.swap(fresh);
    if (body.capacity() + 1 > hold.total()) memory.add_held(hold, body.capacity() + 1 - hold.total());
    return true;
}

}  // namespace frontdesk::detail

// The memory that request bodies and closed connections leave behind: what bodies being
// received may hold, shared among peer addresses, and the hand-back of freed memory to the
// system. Used on the event-loop thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "orvale/asio.h"

namespace frontdesk::detail {

// Hands memory that the allocator keeps after it has been freed back to the system. Without it
// the storage of a burst of connections (their request heads, bodies and queued events) would
// stay in the resident set for the life of the process. The hand-back runs a little after the
// burst, once for the whole of it: storage is often freed just after the step that reports it.
class MemoryReturn : public std::enable_shared_from_this<MemoryReturn> {
public:
    explicit MemoryReturn(orvale::asio::any_io_executor executor) : timer_(std::move(executor)) {}

    // Notes `n` bytes freed.
    void freed(std::size_t n);
    // Notes one closed connection. What it held is not known here, so each counts as a fixed
    // amount: a few dozen closed connections make a burst.
    void connection_closed() { freed(kPerConnection); }
    // How often memory has been handed back.
    std::size_t returns() const { return returns_; }

private:
    static constexpr std::size_t kReturnAfter = 256 * 1024;
    static constexpr std::size_t kPerConnection = 8 * 1024;
    std::size_t released_ = 0;
    std::size_t returns_ = 0;
    bool scheduled_ = false;
    orvale::asio::steady_timer timer_;
};

// The bound on what request bodies being received hold together. Each peer address may hold a
// share of it; a part is kept back for small bodies from addresses that hold no other body
// being received, so that peers holding large bodies cannot keep every other command out.
class BodyMemory {
public:
    // Bodies up to this size may take from the part kept back.
    static constexpr std::size_t kSmallBody = 64 * 1024;

    // `per_address` 0: a quarter of `limit`. A sixteenth of `limit` is kept back.
    BodyMemory(std::shared_ptr<MemoryReturn> memory_return, std::size_t limit, std::size_t per_address);

    // What one body being received holds, and where it took it from.
    struct Hold {
        std::string address;
        std::size_t shared = 0;  // from the part every body may take
        std::size_t kept = 0;    // from the part kept back for small bodies
        bool open = false;
        std::size_t total() const { return shared + kept; }
    };

    // A body from `address` starts to arrive.
    void begin(Hold& hold, std::string address);
    // Counts `n` more bytes for the body; false, counting nothing, when the address's share or
    // the bound (and, for a small body from an address with no other body, the part kept back)
    // has no room for them.
    bool take(Hold& hold, std::size_t n);
    // Counts `n` more bytes that the body holds already (storage the allocator gave beyond what
    // was asked for): they are held whatever the bound says.
    void add_held(Hold& hold, std::size_t n);
    // The body is done with: its bytes are free, and handed back to the system soon after.
    void end(Hold& hold);

    std::size_t held() const { return shared_ + kept_; }

private:
    struct Address {
        std::size_t bodies = 0;
        std::size_t held = 0;
    };
    std::shared_ptr<MemoryReturn> memory_return_;
    std::size_t kept_limit_;
    std::size_t shared_limit_;
    std::size_t share_;
    std::size_t shared_ = 0;
    std::size_t kept_ = 0;
    std::unordered_map<std::string, Address> addresses_;
};

// Makes room in `body` for `more` bytes, counting the storage it then holds against `memory`;
// false when there is none for it. Storage grows by half again each time (up to `limit`), so
// that a body arriving in small pieces is not copied once per piece; it is allocated afresh at
// the size counted, since a string grown in place may take up to twice its old size whatever
// it was asked for.
bool grow_body(std::string& body, std::size_t more, std::size_t limit, BodyMemory& memory,
               BodyMemory::Hold& hold);

}  // namespace frontdesk::detail

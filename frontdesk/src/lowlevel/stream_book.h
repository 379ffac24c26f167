// The open event streams of one HTTP server, for their caps (in all, per peer address, per
// browser session), and the choice of the stream that gives way when one is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "frontdesk/types.h"
#include "lowlevel/connection.h"
#include "lowlevel/stream.h"

namespace frontdesk::detail {

// The open event streams of one server, for their caps; owned by the server, on the event-loop
// thread only. Each stream is known by a number that grows with its age, so that the oldest of a
// group comes first.
//
// The same streams are kept in two more places, and this book must still exist beside them: it
// alone sees every stream of the server, whatever service answered it, with the peer address
// that the caps count by and the order of admission that chooses the stream to close; and it
// holds each stream only weakly, so that it can close one without keeping any alive. The state
// broadcast keeps the writers of the state events (frontdesk/src/highlevel/broadcast.cpp), and
// the live view's streaming thread each page's pacing; neither knows addresses or the caps.
class StreamBook {
public:
    std::size_t max = 0;
    std::size_t per_address = 0;
    std::size_t per_session = 0;

    // Enters a new stream, first closing the stream that gives way to it when a cap is full;
    // the result is the stream's number, for remove().
    std::uint64_t admit(std::shared_ptr<Connection> conn, std::weak_ptr<StreamControl> control,
                        std::string address, const SessionKey& session) {
        if (auto s = by_session_.find(session); s != by_session_.end() && s->second.size() >= per_session) {
            close(*s->second.begin(), "its session");
        } else if (auto a = by_address_.find(address);
                   a != by_address_.end() && a->second.size() >= per_address) {
            close(victim(a->second), "its peer address");
        } else if (streams_.size() >= max) {
            close_at_busiest_address("all peers");
        }
        const std::uint64_t id = next_id_++;
        by_address_[address].insert(id);
        by_session_[session].insert(id);
        streams_.emplace(id, Stream{std::move(conn), std::move(control), std::move(address), session});
        return id;
    }

    // Closes a stream of the address that holds the most, to make room for a new connection;
    // false when no stream is open.
    bool close_at_busiest_address(const char* full) {
        if (by_address_.empty()) return false;
        auto busiest = by_address_.begin();
        for (auto it = by_address_.begin(); it != by_address_.end(); ++it)
            if (it->second.size() > busiest->second.size()) busiest = it;
        close(victim(busiest->second), full);
        return true;
    }

    // Forgets a stream that has ended; nothing when it was closed to make room.
    void remove(std::uint64_t id) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        forget(it->second.address, by_address_, id);
        forget(it->second.session, by_session_, id);
        streams_.erase(it);
    }

    std::size_t size() const { return streams_.size(); }

private:
    struct Stream {
        std::weak_ptr<Connection> conn;
        std::weak_ptr<StreamControl> control;
        std::string address;
        SessionKey session;
    };

    template <class Key, class Map>
    static void forget(const Key& key, Map& map, std::uint64_t id) {
        auto it = map.find(key);
        if (it == map.end()) return;
        it->second.erase(id);
        if (it->second.empty()) map.erase(it);
    }

    // The stream of one address's `group` (never empty) that gives way: the youngest stream of
    // the session holding the most of the group, the youngest of all among equally busy
    // sessions. A flood of new streams thus closes its own, and the page that has held its
    // stream longest keeps it.
    std::uint64_t victim(const std::set<std::uint64_t>& group) const {
        std::unordered_map<SessionKey, std::size_t> per_session;
        for (std::uint64_t id : group) ++per_session[streams_.at(id).session];
        std::uint64_t chosen = *group.begin();
        std::size_t chosen_count = 0;
        for (std::uint64_t id : group) {
            const std::size_t count = per_session[streams_.at(id).session];
            if (count >= chosen_count) {
                chosen = id;
                chosen_count = count;
            }
        }
        return chosen;
    }

    // Closes stream `id`: later sends to it fail, so its writers let it go, and its connection
    // is free at once.
    void close(std::uint64_t id, const char* full);

    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Stream> streams_;
    std::unordered_map<std::string, std::set<std::uint64_t>> by_address_;
    std::unordered_map<SessionKey, std::set<std::uint64_t>> by_session_;
};

}  // namespace frontdesk::detail

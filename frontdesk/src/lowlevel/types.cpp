/*
 * Implements session keys and the channel that carries event-stream chunks to a connection's
 * writer. A key travels as the 36-character hyphenated text that parse() reads and to_string()
 * writes. StreamBody::create() makes the two ends of a stream: the ChunkSender keeps the sending
 * end, the body the receiving end, and both share one StreamControl. A sender queues its chunk
 * first and then wakes the control; after abort() further sends fail. Abort and end each happen at
 * most once, and a hook set after its event runs immediately.
 */
#include "frontdesk/types.h"

#include <uuid/uuid.h>

#include <cstring>

#include "lowlevel/stream.h"

namespace frontdesk {

SessionKey SessionKey::new_random() {
    // libuuid draws from getrandom(2) / /dev/urandom and sets the version and variant bits.
    uuid_t u;
    uuid_generate_random(u);
    SessionKey k;
    std::memcpy(k.bytes.data(), u, 16);
    return k;
}

namespace {
// Gives 0 to 15 for a hex digit of either case ('c' and 'C' are both 12) and -1 for anything else,
// which parse() tests for.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<SessionKey> SessionKey::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    SessionKey k;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        // The groups between the dashes have 8, 4, 4, 4 and 12 digits, all even, so a pair never
        // straddles a dash position. The last pair is at 34 and 35, which keeps text[i + 1] in
        // range, and the 32 digits fill exactly 16 bytes.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example "a7" gives 10 * 16 + 7 = 167.
        k.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return k;
}

std::string SessionKey::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Counted in bytes, not characters: 4 bytes are the first 8 digits, and each of the next
        // three groups is 2 bytes.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

EventChunk::EventChunk(std::string bytes) {
    parts_.push_back(std::make_shared<const std::string>(std::move(bytes)));
}

EventChunk::EventChunk(std::vector<std::shared_ptr<const std::string>> parts) : parts_(std::move(parts)) {}

std::size_t EventChunk::size() const {
    std::size_t n = 0;
    // A null part counts as empty here and is skipped in to_string(), so the two agree on the
    // length.
    for (const auto& p : parts_) n += p ? p->size() : 0;
    return n;
}

std::string EventChunk::to_string() const {
    std::string out;
    out.reserve(size());
    for (const auto& p : parts_)
        if (p) out += *p;
    return out;
}

std::string frame_event(std::string_view json) {
    std::string out;
    // The 8 extra bytes are the 6 of "data: " and the 2 line feeds that end the event.
    out.reserve(json.size() + 8);
    out += "data: ";
    out += json;
    out += "\n\n";
    return out;
}

// ---- ChunkSender -------------------------------------------------------------------------

ChunkSender::ChunkSender(std::shared_ptr<detail::StreamControl> control, orvale::Sender<EventChunk> tx)
    : control_(std::move(control)), tx_(std::move(tx)) {}

ChunkSender::~ChunkSender() {
    // The writer learns that the last sender is gone only when woken; a spurious wake while
    // other copies remain is harmless.
    tx_.reset();
    if (control_) control_->wake();
}

orvale::Result<void, orvale::TrySendError<EventChunk>> ChunkSender::try_send(EventChunk chunk) {
    // An aborted stream refuses even when the channel still has room, and the chunk goes back to
    // the caller inside the error.
    if (!control_ || control_->aborted())
        return orvale::fail(
            orvale::TrySendError<EventChunk>{orvale::TrySendErrorKind::Closed, std::move(chunk)});
    auto r = tx_.try_send(std::move(chunk));
    // Woken only after the chunk is queued, so that the writer finds it; a failed send leaves
    // nothing to write.
    if (r) control_->wake();
    return r;
}

orvale::Result<void, orvale::SendError<EventChunk>> ChunkSender::send(EventChunk chunk) {
    if (!control_ || control_->aborted())
        return orvale::fail(orvale::SendError<EventChunk>{std::move(chunk)});
    auto r = tx_.send(std::move(chunk));
    if (r) control_->wake();
    return r;
}

orvale::asio::awaitable<orvale::Result<void, orvale::SendError<EventChunk>>> ChunkSender::async_send(
    EventChunk chunk) {
    // Nothing of this object is touched after the wait: it may be reset or moved meanwhile.
    auto control = control_;
    if (!control || control->aborted())
        co_return orvale::fail(orvale::SendError<EventChunk>{std::move(chunk)});
    auto r = co_await tx_.async_send(std::move(chunk));
    if (r) control->wake();
    co_return r;
}

bool ChunkSender::is_closed() const { return !control_ || control_->aborted() || tx_.is_closed(); }

void ChunkSender::close() {
    if (control_) control_->abort();
}

void ChunkSender::on_end(std::function<void()> hook) const {
    if (control_) control_->set_end_hook(std::move(hook));
}

// ---- StreamControl ---------------------------------------------------------------------

namespace detail {

std::pair<ChunkSender, std::shared_ptr<StreamBody>> StreamBody::create(std::size_t capacity) {
    auto body = std::make_shared<StreamBody>();
    auto [tx, rx] = orvale::make_channel<EventChunk>(capacity);  // a capacity of 0 is taken as 1
    body->rx = std::move(rx);
    body->control = std::make_shared<StreamControl>();
    return {ChunkSender(body->control, std::move(tx)), body};
}

// Marks the event as happened and hands its hook to the caller. No value means that it had
// happened before; an empty function means that this is the first time but no hook was set. The
// caller runs the hook after the lock is released, so a hook may call back into this object
// without deadlock.
std::optional<std::function<void()>> StreamControl::happen(OnceHook& event) {
    std::lock_guard lk(mu_);
    if (event.happened) return std::nullopt;
    event.happened = true;
    return std::exchange(event.hook, nullptr);
}

// The counterpart of happen(): a hook that comes too late is returned for the caller to run,
// otherwise it is stored in place of any earlier one. Both decide under the same lock, so a hook
// racing with its event is not lost.
std::function<void()> StreamControl::keep_or_return(OnceHook& event, std::function<void()> hook) {
    std::lock_guard lk(mu_);
    if (event.happened) return hook;
    event.hook = std::move(hook);
    return nullptr;
}

void StreamControl::abort() {
    auto hook = happen(abort_);
    if (!hook) return;
    if (*hook) (*hook)();
    wake();
}

bool StreamControl::aborted() const {
    std::lock_guard lk(mu_);
    return abort_.happened;
}

void StreamControl::set_abort_hook(std::function<void()> hook) {
    if (auto now = keep_or_return(abort_, std::move(hook))) now();
}

// Does not wait for a hook that abort() has already taken out on another thread; such a hook may
// still run after this returns.
void StreamControl::clear_abort_hook() {
    std::lock_guard lk(mu_);
    abort_.hook = nullptr;
}

void StreamControl::end() {
    if (auto hook = happen(end_); hook && *hook) (*hook)();
}

void StreamControl::set_end_hook(std::function<void()> hook) {
    if (auto now = keep_or_return(end_, std::move(hook))) now();
}

}  // namespace detail
}  // namespace frontdesk

std::size_t std::hash<frontdesk::SessionKey>::operator()(const frontdesk::SessionKey& k) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : k.bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

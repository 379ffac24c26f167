/*
 * Runs a frontdesk service inside the test process and supplies what tests send to it and read
 * back. `Served` wires the service, its listeners, a state store and a small file table together,
 * binds a port and then runs the event loop on its own thread, so requests from the test thread
 * are answered concurrently. Tokens are signed here with the secret that the service was given.
 * Log lines reach the test through a sink that locks, since the loop thread may log while the test
 * reads.
 */
#include "test_support.h"

#include <atomic>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "orvale/log.h"

namespace frontdesk::testing {

// ---- LogRecorder ------------------------------------------------------------------------------

struct LogRecorder::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogLine> lines;
    // Hands out a copy under the mutex that `base_sink` holds while it records, because a
    // reference could be read while another thread appends.
    std::vector<LogLine> copy() {
        std::lock_guard lk(mutex_);
        return lines;
    }
    void reset() {
        std::lock_guard lk(mutex_);
        lines.clear();
    }

protected:
    // `base_sink` calls this with `mutex_` already held, so locking it here would deadlock. The
    // message only refers to its name and payload for the length of the call, hence the new
    // strings.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                         std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
};

LogRecorder::LogRecorder() : sink_(std::make_shared<Sink>()) {
    // Lets records down to trace level through for frontdesk. The destructor removes the sink but
    // leaves this filter as it is.
    orvale::log::set_filter_spec("frontdesk=trace");
    orvale::log::add_sink(sink_);
}
Reply request_from(const std::string& from, unsigned short port, std::string_view method,
                   std::string_view target, const std::vector<std::string>& headers, std::string_view body) {
    Client c(port, 5s, 0, from.c_str());
    // A request that cannot be sent gives a default `Reply` rather than an exception.
    if (!c.send_request(method, target, headers, body)) return {};
    return c.read_response();
}

std::string fresh_peer() {
    static std::atomic<unsigned> next{0};
    const unsigned n = next++;
    return "127.0." + std::to_string(1 + n / 254) + "." + std::to_string(1 + n % 254);
}

LogRecorder::~LogRecorder() { orvale::log::remove_sink(sink_); }
std::vector<LogLine> LogRecorder::lines() const { return sink_->copy(); }
std::vector<LogLine> LogRecorder::matching(std::string_view fragment) const {
    std::vector<LogLine> out;
    for (auto& l : sink_->copy())
        if (l.text.find(fragment) != std::string::npos) out.push_back(l);
    return out;
}
void LogRecorder::clear() { sink_->reset(); }

// ---- Test state, files and tokens -----------------------------------------------------------------

std::string serialize_test_state(const TestState& s) {
    // `value` is left out, so two states that differ only there are unequal but serialize to the
    // same text. The state 0, "start" becomes `{"frontdesk":{"counter":0,"text":"start"}}`.
    nlohmann::json inner = nlohmann::json::object();
    inner["counter"] = s.counter;
    inner["text"] = s.text;
    return R"({"frontdesk":)" + inner.dump() + "}";
}

std::string b64url(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // `EVP_EncodeBlock` writes at the end. Five bytes need 8 + 1; the resize below drops the NUL,
    // and removing the padding leaves 7 characters.
    std::string std64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(std64.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    std64.resize(static_cast<std::size_t>(n));
    while (!std64.empty() && std64.back() == '=') std64.pop_back();
    for (auto& c : std64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return std64;
}

std::string b64url_decode(std::string_view text) {
    std::string s(text);
    for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    // Restores the padding that base64url text leaves out, since `EVP_DecodeBlock` needs a
    // multiple of four: 7 characters get one `=`, 8 get none.
    std::size_t pad = (4 - s.size() % 4) % 4;
    s.append(pad, '=');
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return {};
    // The decoder counts padding as zero bytes. Seven characters and one `=` decode to 6, of which
    // 5 are data.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string mint_token(std::string_view header_json, std::string_view claims_json, std::string_view secret,
                       std::string_view digest) {
    std::string signed_part = b64url(header_json) + "." + b64url(claims_json);
    // The closing dot stays, so the token still has three parts, the last one empty.
    if (digest.empty()) return signed_part + ".";
    // `digest` must be a name that OpenSSL knows. It is not compared with the header's `alg`,
    // which is how a test can make a token whose two disagree.
    const EVP_MD* md = EVP_get_digestbyname(std::string(digest).c_str());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &len);
    return signed_part + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

namespace {

struct Files {
    std::vector<std::uint8_t> index = gzip_bytes("<!doctype html><title>orvale</title>");
    std::vector<std::uint8_t> css = gzip_bytes("body{margin:0}");
    std::vector<std::uint8_t> corrupt = [] {
        auto g = gzip_bytes("this member is damaged on purpose");
        // XOR with a nonzero value always changes the byte, and the length stays the same.
        g[g.size() / 2] ^= 0x55;
        return g;
    }();
    std::vector<std::uint8_t> truncated = [] {
        auto g = gzip_bytes("this member is cut short");
        // A gzip member ends in 8 bytes of checksum and length. Cutting 6 leaves the compressed
        // data whole but its end unverifiable.
        g.resize(g.size() - 6);
        return g;
    }();
    std::string plain = "stored as is";
    // Larger than any socket buffer, for a client that never reads.
    std::vector<std::uint8_t> big = gzip_bytes(std::string(16 * 1024 * 1024, 'b'));
    // The entries refer to the bytes of the members above and do not own them, so those must be
    // declared first and the struct must not be copied or moved.
    std::vector<EmbeddedFile> entries{
        {"build/index.html", Compression::Gzip, index},
        {"build/static/css/main.1a2b.css", Compression::Gzip, css},
        {"build/static/js/corrupt.js", Compression::Gzip, corrupt},
        {"build/static/js/truncated.js", Compression::Gzip, truncated},
        {"build/big.bin", Compression::Gzip, big},
        {"build/plain.txt", Compression::None,
         std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())},
    };
    EmbeddedFileList list{entries};
};

const Files& files() {
    // Built once, on the first call, and kept until the program exits, because each service's
    // configuration holds a pointer to the list.
    static const Files f;
    return f;
}

}  // namespace

// ---- Served ----------------------------------------------------------------------------------------

Served::Served() : Served(Options{}) {}

Served::Served(Options options) : secret(options.secret) {
    FrontdeskConfig config;
    config.serve_path_prefix = "build/";
    config.embedded_files = &files().list;
    config.channel_capacity = options.channel_capacity;
    config.cookie_name = "orvale-client";
    auto [svc, new_connections] =
        FrontdeskService::create(std::move(config), options.secret, 10, "/orvale-events");
    for (std::size_t i = 0; i < options.callback_listeners; ++i)
        listeners.push_back(svc.add_callback_listener(options.listener_capacity));
    store = std::make_shared<Store<TestState>>(TestState{0, "start", 0.0});
    // The receiver of new connections can have one owner only: the broadcast, or the test through
    // `raw_connections`.
    if (options.broadcast) {
        connection_events =
            start_state_broadcast(io_, store, std::move(new_connections), serialize_test_state);
    } else {
        raw_connections = std::move(new_connections);
    }
    auto address = orvale::asio::ip::make_address(options.bind_address);
    // Port 0 lets the system choose a free port, so servers can run side by side; the number is
    // read back below. A failure throws before the thread exists, so there is nothing to join.
    auto bound = HttpServer::bind(io_, {address, 0}, svc, options.limits);
    if (!bound) throw std::runtime_error(bound.error().to_text());
    server_.emplace(std::move(*bound));
    port_ = server_->local_endpoint().port();
    service.emplace(std::move(svc));
    server_->start();
    thread_ = std::thread([this] {
        // Without the guard, `run()` would return as soon as the loop had no work left.
        auto guard = orvale::asio::make_work_guard(io_);
        io_.run();
    });
}

Served::~Served() {
    // Must come before the join, since the work guard keeps `run()` going until the loop is
    // stopped. Once the thread has ended, the members are destroyed with no loop running.
    io_.stop();
    thread_.join();
}

std::pair<std::string, SessionKey> Served::new_session() {
    auto key = SessionKey::new_random();
    // The server is not told about the key beforehand; the token alone carries it. The cookie name
    // below must match the one configured in the constructor.
    auto token =
        mint_token(R"({"typ":"JWT","alg":"HS256"})", R"({"key":")" + key.to_string() + "\"}", secret);
    return {"Cookie: orvale-client=" + token, key};
}

void Served::modify(const std::function<void(TestState&)>& edit) { store->modify(edit); }

}  // namespace frontdesk::testing

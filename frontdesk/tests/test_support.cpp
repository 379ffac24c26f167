#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <stdexcept>

#include "orvale/log.h"

namespace frontdesk::testing {

namespace {
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> Reply::header_lines(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) out.push_back(v);
    return out;
}

// ---- Client ---------------------------------------------------------------------------------

Client::Client(unsigned short port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() { close(); }

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Client::write(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may close early (431, 413); the reply says why
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Client::send_request(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                          std::string_view body) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool has_host = false, has_length = false;
    for (const auto& h : headers) {
        has_host = has_host || iequals(h.substr(0, 5), "host:");
        has_length = has_length || iequals(h.substr(0, 15), "content-length:");
    }
    if (!has_host) req += "Host: localhost\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (!body.empty() && !has_length) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    write(req);
}

bool Client::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> Client::read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto pos = buf_.find("\r\n");
        if (pos != std::string::npos) {
            std::string line = buf_.substr(0, pos);
            buf_.erase(0, pos + 2);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<std::string> Client::read_exact(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (buf_.size() < n)
        if (!fill(deadline)) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

Reply Client::read_head(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Reply r;
    for (;;) {
        auto status = read_line(deadline);
        if (!status) return {};
        // "HTTP/1.1 200 OK"; an interim 100 Continue is skipped.
        if (status->size() < 12) return {};
        r.status = std::stoi(status->substr(9, 3));
        for (;;) {
            auto line = read_line(deadline);
            if (!line) return {};
            if (line->empty()) break;
            auto colon = line->find(':');
            std::string value = line->substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers.emplace_back(line->substr(0, colon), value);
        }
        if (r.status != 100) return r;
        r = Reply{};
    }
}

std::optional<std::string> Client::read_chunk(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto size_line = read_line(deadline);
    if (!size_line) return std::nullopt;
    std::size_t n = std::stoul(*size_line, nullptr, 16);
    auto data = read_exact(n, deadline);
    if (!data) return std::nullopt;
    if (!read_line(deadline)) return std::nullopt;
    return data;
}

Reply Client::read_reply(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Reply r = read_head(timeout);
    if (r.status == 0) return r;
    if (auto te = r.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto c = read_chunk(left);
            if (!c) return Reply{};
            if (c->empty()) break;
            r.body += *c;
        }
    } else if (auto len = r.header("Content-Length")) {
        auto data = read_exact(std::stoul(*len), deadline);
        if (!data) return Reply{};
        r.body = *data;
    }
    return r;
}

std::optional<std::string> Client::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto pos = buf_.find(marker);
        if (pos != std::string::npos) {
            std::string out = buf_.substr(0, pos + marker.size());
            buf_.erase(0, pos + marker.size());
            return out;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

bool Client::closed_by_server(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) fill(deadline);
    return eof_;
}

Reply request(unsigned short port, std::string_view method, std::string_view target,
              const std::vector<std::string>& headers, std::string_view body) {
    Client c(port);
    c.send_request(method, target, headers, body);
    return c.read_reply();
}

// ---- LogRecorder ------------------------------------------------------------------------------

struct LogRecorder::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogLine> lines;
    std::vector<LogLine> copy() {
        std::lock_guard lk(mutex_);
        return lines;
    }
    void reset() {
        std::lock_guard lk(mutex_);
        lines.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                         std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
};

LogRecorder::LogRecorder() : sink_(std::make_shared<Sink>()) {
    orvale::log::set_filter_spec("frontdesk=trace");
    orvale::log::add_sink(sink_);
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
    nlohmann::json inner = nlohmann::json::object();
    inner["counter"] = s.counter;
    inner["text"] = s.text;
    return R"({"frontdesk":)" + inner.dump() + "}";
}

std::vector<std::uint8_t> gzip_bytes(std::string_view text) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(deflateBound(&zs, text.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string b64url(std::string_view bytes) {
    std::string std64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(std64.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    std64.resize(static_cast<std::size_t>(n));
    while (!std64.empty() && std64.back() == '=') std64.pop_back();
    for (auto& c : std64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return std64;
}

std::string b64url_decode(std::string_view text) {
    std::string s(text);
    for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    std::size_t pad = (4 - s.size() % 4) % 4;
    s.append(pad, '=');
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string mint_token(std::string_view header_json, std::string_view claims_json, std::string_view secret,
                       std::string_view digest) {
    std::string signed_part = b64url(header_json) + "." + b64url(claims_json);
    if (digest.empty()) return signed_part + ".";
    const EVP_MD* md = EVP_get_digestbyname(std::string(digest).c_str());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signed_part.data()),
         signed_part.size(), mac, &len);
    return signed_part + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

namespace {

struct Files {
    std::vector<std::uint8_t> index = gzip_bytes("<!doctype html><title>orvale</title>");
    std::vector<std::uint8_t> css = gzip_bytes("body{margin:0}");
    std::vector<std::uint8_t> corrupt = [] {
        auto g = gzip_bytes("this member is damaged on purpose");
        g[g.size() / 2] ^= 0x55;
        return g;
    }();
    std::vector<std::uint8_t> truncated = [] {
        auto g = gzip_bytes("this member is cut short");
        g.resize(g.size() - 6);
        return g;
    }();
    std::string plain = "stored as is";
    // Larger than any socket buffer, for a client that never reads.
    std::vector<std::uint8_t> big = gzip_bytes(std::string(16 * 1024 * 1024, 'b'));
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
    auto [svc, new_connections] = FrontdeskService::create(std::move(config), options.secret, 10, "/orvale-events");
    for (std::size_t i = 0; i < options.callback_listeners; ++i)
        listeners.push_back(svc.add_callback_listener(options.listener_capacity));
    store = std::make_shared<Store<TestState>>(TestState{0, "start", 0.0});
    if (options.broadcast) {
        connection_events = start_state_broadcast(io_, store, std::move(new_connections), serialize_test_state);
    } else {
        raw_connections = std::move(new_connections);
    }
    auto address = orvale::asio::ip::make_address(options.bind_address);
    auto bound = HttpServer::bind(io_, {address, 0}, svc, options.limits);
    if (!bound) throw std::runtime_error(bound.error().to_text());
    server_.emplace(std::move(*bound));
    port_ = server_->local_endpoint().port();
    service.emplace(std::move(svc));
    server_->start();
    thread_ = std::thread([this] {
        auto guard = orvale::asio::make_work_guard(io_);
        io_.run();
    });
}

Served::~Served() {
    io_.stop();
    thread_.join();
}

std::pair<std::string, SessionKey> Served::new_session() {
    auto key = SessionKey::new_random();
    auto token = mint_token(R"({"typ":"JWT","alg":"HS256"})", R"({"key":")" + key.to_string() + "\"}", secret);
    return {"Cookie: orvale-client=" + token, key};
}

void Served::modify(const std::function<void(TestState&)>& edit) {
    std::lock_guard lk(store->mutex);
    store->tracker.modify(edit);
}

}  // namespace frontdesk::testing

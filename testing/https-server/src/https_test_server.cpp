/*
 * Runs a small TLS server on one background thread, so that tests can see what an HTTPS client
 * sends and choose what it gets back. The constructor makes the certificate, binds and listens
 * before the thread starts, so a client may connect as soon as it returns. An accept loop gives
 * each connection its own coroutine, which handles one request: it records it, copies the current
 * reply and acts on that. The recorded requests and the reply are shared with the test's threads
 * under one mutex, and a condition variable announces each new request.
 */
#include "https_server/https_test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "orvale/asio.h"
#include "temp_dir/temp_dir.h"

namespace https_server {

namespace {

namespace asio = orvale::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Deleters that let unique_ptr own the C library objects, so they are released when a later step
// throws.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// `value` is in OpenSSL's configuration syntax: commas separate entries, and a leading "critical,"
// marks the extension critical. No configuration is attached, so a value cannot refer to a section
// of one.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate stands as both issuer and subject, since it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("X509V3_EXT_conf_nid failed");
    // X509_add_ext stores a copy, so the original is freed here; -1 appends it after the others.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

// Member order matters: cert_path is built from dir, and io, declared first, is destroyed last,
// after the acceptor that uses it.
struct HttpsTestServer::Impl {
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    temp_dir::TempDir dir{"orvale-https-"};
    std::filesystem::path cert_path = dir.path() / "cert.pem";

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    Reply reply;
    std::vector<RecordedRequest> requests;

    void make_certificate(const std::string& san) {
        std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
        std::unique_ptr<X509, CertFree> cert(X509_new());
        if (!key || !cert) throw std::runtime_error("could not make a key");
        // The version field counts from zero, so 2 means X.509 v3, which extensions require.
        X509_set_version(cert.get(), 2);
        // The mask keeps the serial within 31 bits and so never negative.
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                         static_cast<long>(std::random_device{}() & 0x7fffffff));
        // Valid from an hour ago until a day from now, so a client whose clock runs slightly
        // behind still accepts it.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), name);
        add_extension(cert.get(), NID_subject_alt_name, san.c_str());
        // CA:TRUE, with keyCertSign below, lets a client that loads this one certificate as a
        // trust root accept it as its own issuer.
        add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
        // Signing comes last, because the signature covers every field and extension set above.
        if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");

        {
            // The inner scope closes the file, and so flushes it, before the constructor goes on.
            // Only the certificate is written; the key stays in memory.
            const std::unique_ptr<std::FILE, FileClose> f(std::fopen(cert_path.c_str(), "w"));
            if (!f) throw std::runtime_error("could not write the certificate");
            PEM_write_X509(f.get(), cert.get());
        }

        // The TLS context takes its own references, so both objects outlive the unique_ptrs here.
        SSL_CTX_use_certificate(tls.native_handle(), cert.get());
        SSL_CTX_use_PrivateKey(tls.native_handle(), key.get());
    }

    asio::awaitable<void> session(tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
        try {
            co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            beast::flat_buffer buffer;
            http::request<http::string_body> req;
            co_await http::async_read(stream, buffer, req, asio::use_awaitable);
            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            rec.host = std::string(req[http::field::host]);
            rec.user_agent = std::string(req[http::field::user_agent]);
            if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name))
                rec.sni = sni;
            Reply r;
            {
                // Recording and copying the reply under one lock ties each request to the reply in
                // force when it was recorded. As this precedes the answer, a client that has its
                // response is already listed in requests().
                std::lock_guard lk(mu);
                requests.push_back(rec);
                r = reply;
            }
            cv.notify_all();
            // Leaving the coroutine destroys the stream, so the client sees the connection end
            // with no HTTP response.
            if (r.action == Reply::Action::Close) co_return;
            if (r.action == Reply::Action::NeverAnswer) {
                // Holds the connection until the server stops.
                asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
                // Waiting suspends only this coroutine; the thread goes on serving other
                // connections.
                co_await forever.async_wait(asio::use_awaitable);
                co_return;
            }
            // 11 is Beast's notation for HTTP/1.1.
            http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
            res.set(http::field::content_type, r.content_type);
            res.keep_alive(false);
            res.body() = r.body;
            // Derives Content-Length from the body, so it must follow the body assignment.
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::use_awaitable);
            beast::get_lowest_layer(stream).close();
        } catch (const std::exception&) {
            // A client that goes away or fails the handshake ends only its own session.
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            // The redirected error comes back in `ec` instead of being thrown, and ends the loop
            // quietly.
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

HttpsTestServer::HttpsTestServer(const std::string& subject_alt_names) : impl_(std::make_unique<Impl>()) {
    impl_->make_certificate(subject_alt_names);
    // Port 0 lets the kernel choose a free port; port() reads the choice back from the socket.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsTestServer::~HttpsTestServer() {
    // stop makes run return even though the accept loop is still waiting. The join must come
    // before impl_ is destroyed, since the thread uses its members; sessions still suspended are
    // then destroyed with io.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t HttpsTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }
const std::filesystem::path& HttpsTestServer::cert_file() const { return impl_->cert_path; }

void HttpsTestServer::set_reply(Reply reply) {
    std::lock_guard lk(impl_->mu);
    impl_->reply = std::move(reply);
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->requests;
}

bool HttpsTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    // The predicate is checked before the first wait and after each wake-up, so requests that came
    // earlier count and spurious wake-ups do no harm.
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace https_server

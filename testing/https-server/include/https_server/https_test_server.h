// A local HTTPS server for tests of HTTPS clients.
//
// It listens on 127.0.0.1 at a free port with a freshly made self-signed certificate for
// "localhost" and 127.0.0.1, written as PEM to cert_file(): a client trusts it by pointing
// SSL_CERT_FILE there. Each request is answered as the current Reply says, and recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace https_server {

struct Reply {
    enum class Action { Answer, NeverAnswer, Close };
    Action action = Action::Answer;
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string host;
    std::string user_agent;
    std::string sni;  // the name the client asked for in the TLS handshake, empty when none
};

class HttpsTestServer {
public:
    // `subject_alt_names` in OpenSSL's configuration form, for the certificate.
    explicit HttpsTestServer(const std::string& subject_alt_names = "DNS:localhost,IP:127.0.0.1");
    ~HttpsTestServer();  // stops the server and closes held connections
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const;
    const std::filesystem::path& cert_file() const;

    // The reply to every following request.
    void set_reply(Reply reply);
    // The requests received so far.
    std::vector<RecordedRequest> requests() const;
    // Waits until at least `n` requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace https_server

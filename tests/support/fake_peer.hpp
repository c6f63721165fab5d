#pragma once
// A scriptable HTTP peer on 127.0.0.1 for tests that need a server that misbehaves: each route
// answers with what the test says (status, body, content type, delay), and every request is
// recorded.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrevia::testing {

struct PeerRequest {
    std::string method;
    std::string path; // as sent, percent escapes included
    std::string body;
    std::multimap<std::string, std::string> headers; // names in lower case
    // multipart fields and files: name -> (filename, content)
    std::multimap<std::string, std::pair<std::string, std::string>> parts;
    std::string header(const std::string &name) const;
};

struct PeerAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
};

class FakePeer {
  public:
    using Script = std::function<PeerAnswer(const PeerRequest &)>;
    FakePeer();
    ~FakePeer();
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Answers requests of `method` to `path` (exactly as sent, escapes included) with `script`;
    // unknown paths get 404.
    void on(const std::string &method, const std::string &path, Script script);
    void answer(const std::string &method, const std::string &path, PeerAnswer answer);
    std::vector<PeerRequest> requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = -1;
};

} // namespace ostrevia::testing

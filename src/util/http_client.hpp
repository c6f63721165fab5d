#pragma once
// A small HTTP client over libcurl: JSON or multipart bodies, per-call time-outs, certificate
// verification always on (an extra certificate authority file may be named). Transport failures
// (no connection, time-out, TLS) throw TransportError; any HTTP status is an answer.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrevia::util {

struct HttpPart {
    std::string name;
    std::string data;
    std::string filename;     // empty for a plain field
    std::string content_type; // empty for the default
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<HttpPart> multipart; // when not empty, sent as multipart/form-data
    long timeout_ms = 5000;
    long connect_timeout_ms = 5000;
    std::string ca_file; // a certificate authority to trust besides the system's
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string header(const std::string &name) const;
};

class TransportError : public std::runtime_error {
  public:
    TransportError(int code, const std::string &message)
        : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }
    bool timed_out() const;

  private:
    int code_;
};

// Call once before any thread starts (the programs' main functions do).
void http_global_init();
HttpResponse http_request(const HttpRequest &request);

} // namespace ostrevia::util

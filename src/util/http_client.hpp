#pragma once
// A small HTTP client over libcurl: JSON or multipart bodies, per-call time-outs, certificate
// verification always on (an extra certificate authority file may be named). Transport failures
// (no connection, time-out, TLS) throw TransportError; any HTTP status is an answer.

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrevia::util {

struct HttpPart {
    std::string name;
    std::string data;
    std::string filename;       // empty for a plain field
    std::string content_type;   // empty for the default
    std::string file_path = {}; // when set, the part's content is streamed from this file
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<HttpPart> multipart; // when not empty, sent as multipart/form-data
    long timeout_ms = 5000;          // the whole exchange; 0: no limit (see low_speed_seconds)
    long connect_timeout_ms = 5000;
    // When not 0: the exchange fails with a time-out once it moved fewer than low_speed_bytes
    // bytes per second for this many seconds in a row (a stalled peer, not a slow one).
    long low_speed_seconds = 0;
    long low_speed_bytes = 1024;
    // Told the bytes sent so far and the bytes to send (0 while unknown); false ends the
    // exchange with a TransportError whose cancelled() is true.
    std::function<bool(long long sent, long long total)> on_upload;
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
    bool cancelled() const;

  private:
    int code_;
};

// Call once before any thread starts (the programs' main functions do).
void http_global_init();
HttpResponse http_request(const HttpRequest &request);

} // namespace ostrevia::util

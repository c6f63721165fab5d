/*
 * Performs one HTTP exchange per call on a fresh libcurl handle. http_request sets the options,
 * chooses the form of the body and runs the transfer, during which libcurl calls the static
 * functions here. These fill the response and report upload progress through untyped pointers to
 * the local response and the caller's request, so both must stay in place until curl_easy_perform
 * returns. Redirects are not followed: a 3xx status reaches the caller like any other.
 */
#include "util/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "util/text.hpp"

namespace ostrevia::util {

namespace {

// These three deleters let unique_ptr release libcurl's objects, also when http_request throws
// halfway.
struct CurlFree {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct MimeFree {
    void operator()(curl_mime *m) const { curl_mime_free(m); }
};

// May run many times for one body, so it appends. Returning any count but size * n would make
// libcurl abort the transfer.
std::size_t on_body(char *data, std::size_t size, std::size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

// Gets one header line per call, the status line and the closing blank line included.
// "Content-Type: text/html\r\n" is stored as "content-type" with "text/html".
std::size_t on_header(char *data, std::size_t size, std::size_t n, void *user) {
    auto *headers = static_cast<std::multimap<std::string, std::string> *>(user);
    const std::string line(data, size * n);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        const std::string key = to_lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        const auto b = value.find_first_not_of(" \t");
        const auto e = value.find_last_not_of(" \t\r\n");
        // For " text/html\r\n" b is 1 and e is 9, which keeps 9 characters; a value of blanks
        // alone becomes empty.
        value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
        // The multimap keeps repeated headers, such as several Set-Cookie lines, side by side.
        headers->emplace(key, value);
    } else if (line.rfind("HTTP/", 0) == 0) {
        headers->clear(); // a new answer (after a 100 Continue, for instance)
    }
    return size * n;
}

// A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, the code that cancelled()
// looks for. It is installed only when on_upload is set, so it calls it unchecked.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    const auto *request = static_cast<const HttpRequest *>(user);
    return request->on_upload(static_cast<long long>(ulnow), static_cast<long long>(ultotal)) ? 0
                                                                                              : 1;
}

} // namespace

// Keys are stored in lower case and `name` is compared as given, so pass "content-type", not
// "Content-Type". An absent header and an empty one both give "".
std::string HttpResponse::header(const std::string &name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool TransportError::timed_out() const {
    return code_ == CURLE_OPERATION_TIMEDOUT;
}

bool TransportError::cancelled() const {
    return code_ == CURLE_ABORTED_BY_CALLBACK;
}

// call_once makes repeated calls harmless, so http_request can call it each time.
void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResponse http_request(const HttpRequest &request) {
    http_global_init();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl)
        throw TransportError(CURLE_FAILED_INIT, "no se pudo iniciar el cliente HTTP");
    CURL *c = curl.get();
    HttpResponse response;
    char error[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would affect the whole process
    // when several threads make requests.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    if (request.low_speed_seconds > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.low_speed_seconds);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    }
    if (request.on_upload) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request);
        // Progress reports are off by default; without this line the callback would not run.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (!request.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);

    curl_slist *raw_headers = nullptr;
    for (const auto &[k, v] : request.headers)
        raw_headers = curl_slist_append(raw_headers, (k + ": " + v).c_str());
    // A name without a value removes the header: libcurl would otherwise announce some larger
    // bodies with "Expect: 100-continue" and wait for the server's consent.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    // libcurl does not copy the list, so its owner must outlive curl_easy_perform.
    std::unique_ptr<curl_slist, SlistFree> headers(raw_headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    std::unique_ptr<curl_mime, MimeFree> mime;
    if (!request.multipart.empty()) {
        mime.reset(curl_mime_init(c));
        for (const auto &p : request.multipart) {
            curl_mimepart *part = curl_mime_addpart(mime.get());
            curl_mime_name(part, p.name.c_str());
            if (!p.file_path.empty()) {
                // An unreadable file ends the call here, before any connection is made.
                if (curl_mime_filedata(part, p.file_path.c_str()) != CURLE_OK)
                    throw TransportError(CURLE_READ_ERROR, "no se pudo leer " + p.file_path);
            } else {
                curl_mime_data(part, p.data.data(), p.data.size());
            }
            // curl_mime_filedata also names the part after the file: the given name (or none).
            curl_mime_filename(part, nullptr);
            if (!p.filename.empty())
                curl_mime_filename(part, p.filename.c_str());
            if (!p.content_type.empty())
                curl_mime_type(part, p.content_type.c_str());
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
               !request.body.empty()) {
        // libcurl keeps only the pointer, so request.body must not change during the transfer. The
        // explicit size lets NUL bytes through and sends an empty POST with length 0.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    // A body or multipart form already makes libcurl send POST, so PUT, PATCH or DELETE must be
    // named here.
    if (request.method != "GET" && request.method != "POST") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // The buffer, zeroed at the start, usually holds more detail than the generic text for the
        // code; that text serves when it stayed empty.
        throw TransportError(rc,
                             error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

} // namespace ostrevia::util

/*
 * Exercises http_request() against FakePeer, a local server that gives prepared answers and
 * records what it received. Each test registers an answer for a method and path, sends a request
 * to the peer's address, and then checks the response or the recorded request. Any HTTP status
 * comes back as a response; a request that gets no answer ends in a TransportError.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_peer.hpp"
#include "util/http_client.hpp"

namespace ostrevia::util {
namespace {

using testing::FakePeer;
using testing::PeerAnswer;

TEST(HttpClient, JsonBodiesHeadersAndStatuses) {
    FakePeer peer;
    peer.answer("POST", "/api/eco", {201, R"({"ok": true})", "application/json", {}});
    peer.answer("GET", "/falla", {500, "<html>Internal Server Error</html>", "text/html", {}});
    HttpRequest req;
    req.method = "POST";
    req.url = peer.url() + "/api/eco";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
    req.body = R"({"email": "ana@x.test"})";
    const HttpResponse res = http_request(req);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(nlohmann::json::parse(res.body)["ok"], true);
    EXPECT_EQ(res.header("content-type"), "application/json");
    const auto seen = peer.requests().back();
    // Sent as "Authorization" and looked up in lower case: header names do not depend on case.
    EXPECT_EQ(seen.header("authorization"), "Bearer t0k");
    EXPECT_EQ(seen.body, req.body);

    // No method is set, and the answer registered for GET is the one that must come back.
    HttpRequest get;
    get.url = peer.url() + "/falla";
    const HttpResponse err = http_request(get); // a status is an answer, not a transport error
    EXPECT_EQ(err.status, 500);
    EXPECT_EQ(err.body, "<html>Internal Server Error</html>");
}

TEST(HttpClient, MultipartUpload) {
    FakePeer peer;
    peer.answer("POST", "/subir", {200, "{}", "application/json", {}});
    HttpRequest req;
    req.method = "POST";
    req.url = peer.url() + "/subir";
    // The length is given because the content starts with a zero byte, where a plain C string
    // would end.
    req.multipart = {
        {"meta", R"({"sha256": "x"})", "", ""},
        {"file", std::string("\x00\x01\x02", 3), "copia.db.enc", "application/octet-stream"}};
    EXPECT_EQ(http_request(req).status, 200);
    const auto seen = peer.requests().back();
    const auto file = seen.parts.find("file");
    ASSERT_NE(file, seen.parts.end());
    // The recorded part holds the file name first and the content second.
    EXPECT_EQ(file->second.first, "copia.db.enc");
    EXPECT_EQ(file->second.second, std::string("\x00\x01\x02", 3));
    EXPECT_EQ(seen.parts.find("meta")->second.second, R"({"sha256": "x"})");
}

TEST(HttpClient, TransportFailuresAreErrors) {
    FakePeer peer;
    peer.answer("GET", "/lento", {200, "{}", "application/json", std::chrono::milliseconds(1500)});
    HttpRequest slow;
    slow.url = peer.url() + "/lento";
    // The peer waits 1500 ms, well beyond these 200 ms, so the timeout must come first.
    slow.timeout_ms = 200;
    try {
        http_request(slow);
        ADD_FAILURE() << "sin error";
    } catch (const TransportError &e) {
        EXPECT_TRUE(e.timed_out()) << e.what();
    }

    // The port was in use until the inner block destroyed its peer, so nothing should be listening
    // there and the connection is refused at once, which must not be reported as a timeout.
    int closed_port = 0;
    {
        FakePeer gone;
        closed_port = gone.port();
    }
    HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    try {
        http_request(refused);
        ADD_FAILURE() << "sin error";
    } catch (const TransportError &e) {
        EXPECT_FALSE(e.timed_out());
        EXPECT_EQ(e.code(), 7) << e.what(); // could not connect
    }

    // Only web addresses may be requested; a local file is refused with the same exception type.
    HttpRequest bad_scheme;
    bad_scheme.url = "file:///etc/passwd";
    EXPECT_THROW(http_request(bad_scheme), TransportError);
}

} // namespace
} // namespace ostrevia::util

/*
 * Runs an httplib server on a thread of its own and answers each request from a table of scripts
 * keyed by method and path. One handler serves the five registered verbs: it copies the request,
 * records it, looks up its script and turns the script's answer into the response. The table and
 * the record are shared by the test's thread and the server's threads, so both are touched under
 * one mutex, and routes can be added while the server runs.
 */
#include "support/fake_peer.hpp"

#include <httplib.h>

#include <thread>

namespace ostrevia::testing {

// Names are stored in lower case and compared exactly, so `name` must be lower case too. A missing
// header and an empty one both give "".
std::string PeerRequest::header(const std::string &name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

struct FakePeer::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, Script> scripts;
    std::vector<PeerRequest> seen;
};

FakePeer::FakePeer() : impl_(std::make_unique<Impl>()) {
    auto handle = [this](const httplib::Request &in, httplib::Response &out) {
        PeerRequest req;
        req.method = in.method;
        // The path as sent (the library decodes `path`), without the query string.
        req.path = in.target.substr(0, in.target.find('?'));
        req.body = in.body;
        for (const auto &[k, v] : in.headers) {
            std::string key = k;
            for (auto &c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            req.headers.emplace(key, v);
        }
        for (const auto &[name, f] : in.files)
            req.parts.emplace(name, std::make_pair(f.filename, f.content));
        Script script;
        {
            // The lock covers the record and the lookup. The script is copied out and runs
            // unlocked, so it may call on() or requests(), and a delay holds up no other request.
            std::lock_guard lock(impl_->mutex);
            impl_->seen.push_back(req);
            const auto it = impl_->scripts.find(in.method + " " + req.path);
            if (it != impl_->scripts.end())
                script = it->second;
        }
        if (!script) {
            out.status = 404;
            out.set_content("{\"message\": \"no encontrado\"}", "application/json");
            return;
        }
        const PeerAnswer a = script(req);
        if (a.delay.count() > 0)
            std::this_thread::sleep_for(a.delay);
        out.status = a.status;
        out.set_content(a.body, a.content_type);
    };
    impl_->server.Get(".*", handle);
    impl_->server.Post(".*", handle);
    impl_->server.Put(".*", handle);
    impl_->server.Delete(".*", handle);
    impl_->server.Patch(".*", handle);
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // Waiting for the loop means that a stop() soon after construction finds a running server to
    // stop.
    while (!impl_->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakePeer::~FakePeer() {
    // stop() makes the listening call return. The join must come before impl_ goes away, because
    // the thread and the handler use it.
    impl_->server.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

void FakePeer::on(const std::string &method, const std::string &path, Script script) {
    std::lock_guard lock(impl_->mutex);
    // The key has the form the handler builds, such as "GET /a%20b"; a second script for the same
    // key replaces the first.
    impl_->scripts[method + " " + path] = std::move(script);
}

void FakePeer::answer(const std::string &method, const std::string &path, PeerAnswer a) {
    on(method, path, [a](const PeerRequest &) { return a; });
}

std::vector<PeerRequest> FakePeer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

} // namespace ostrevia::testing

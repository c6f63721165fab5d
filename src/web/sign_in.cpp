// The sign-in manager and the session's life: a sign-in opens with a random id that the session
// store keeps until sign-out, the session cookie is read and written back on every request, and
// the remember-me cookie brings a user back while its sign-in is still open.

#include <chrono>
#include <nlohmann/json.hpp>

#include "util/random.hpp"
#include "web/app.hpp"

namespace ostrevia::web {

using json = nlohmann::ordered_json;

namespace {

// Whole seconds, the unit shared by the store, the sign-in time and the remember-me expiry.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Only fills the session; req.user is left alone here, and the cookies are produced later by
// save_session.
void Application::login_user(Request &req, const std::string &user_id, bool remember) const {
    const long long now = now_seconds();
    const std::string sid = util::to_hex(util::random_bytes(32));
    if (settings_.session_store) {
        // Entries purged here are ones sign_in_open would refuse anyway. With a lifetime of 100 at
        // time 1000, both drop sign-ins before 900 and keep one made at exactly 900.
        settings_.session_store->purge(now - settings_.absolute_lifetime.count());
        settings_.session_store->add(sid, now);
    }
    req.session.set("_user_id", user_id);
    req.session.set("_sid", sid);
    req.session.set("_signed_in", now);
    // A note for save_session, which acts on "set" and "clear" and then removes the key. The empty
    // text leaves the remember-me cookie as it is.
    req.session.set("_remember", remember ? "set" : "");
}

void Application::logout_user(Request &req) const {
    // The id must be read before the keys are removed below, or the store would keep the sign-in
    // open.
    if (const auto sid = req.session.get_text("_sid"); sid && settings_.session_store) {
        settings_.session_store->remove(*sid);
    }
    req.session.remove("_user_id");
    req.session.remove("_sid");
    req.session.remove("_signed_in");
    req.session.set("_remember", "clear");
    // save_session rewrites the cookie whenever a user is present, so the user has to go along
    // with the keys.
    req.user.reset();
}

// Tests req.user, so load_session must have run first. The returned handler keeps a pointer to
// this application, which must outlive it.
Handler Application::login_required(Handler handler) const {
    return [this, handler = std::move(handler)](Request &req) {
        if (!req.user) {
            req.flash(settings_.login_message, settings_.login_message_category);
            return Response::redirect(req.url_for(settings_.login_view));
        }
        return handler(req);
    };
}

// The sign-in check goes outermost: whatever inner wraps around the handler does not run for a
// visitor who is not signed in. An empty inner leaves the handler as given.
Guard Application::login_required(Guard inner) const {
    return [this, inner = std::move(inner)](Handler h) {
        return login_required(inner ? inner(std::move(h)) : std::move(h));
    };
}

// Without a store, age alone decides. With one, the id must also still be listed, and an empty id
// is refused.
bool Application::sign_in_open(const std::string &sid, long long signed_in, long long now) const {
    if (now - signed_in > settings_.absolute_lifetime.count())
        return false;
    if (!settings_.session_store)
        return true;
    return !sid.empty() && settings_.session_store->contains(sid);
}

void Application::load_session(Request &req) const {
    if (const auto cookie = req.cookie(settings_.session_cookie_name); !cookie.empty()) {
        // A cookie that does not decode leaves the request's session as it was.
        if (auto data = codec_.decode(cookie))
            req.session = Session(std::move(*data));
    }
    const long long now = now_seconds();
    if (req.session.contains("_user_id")) {
        const auto &data = req.session.data();
        // A missing or non-integer time counts as 0, which makes the sign-in look as old as the
        // epoch and so past any ordinary lifetime.
        const auto t = data.find("_signed_in");
        const long long signed_in =
            t != data.end() && t->is_number_integer() ? t->get<long long>() : 0;
        // A sign-in that ended on the server or outlived its absolute lifetime opens nothing.
        if (!sign_in_open(req.session.get_text("_sid").value_or(""), signed_in, now))
            req.session.clear();
    }
    // Read only after the check above, so a session that was just cleared falls through to the
    // remember-me cookie.
    auto user_id = req.session.get_text("_user_id");
    if (!user_id) {
        // A remember-me cookie restores the user's id (never the sign-in keys themselves) while
        // it has not expired and its sign-in is still open.
        if (const auto remember = req.cookie(settings_.remember_cookie_name); !remember.empty()) {
            const auto sealed = codec_.open("remember", remember);
            const json r = sealed ? json::parse(*sealed, nullptr, false) : json();
            // Each type is checked before its value is read, as get would throw on a mismatch. A
            // failed open or parse gives a non-object and stops at the first test. An expiry equal
            // to now is already too late.
            if (r.is_object() && r.contains("u") && r["u"].is_string() && r.contains("s") &&
                r["s"].is_string() && r.contains("t") && r["t"].is_number_integer() &&
                r.contains("e") && r["e"].is_number_integer() && r["e"].get<long long>() > now &&
                sign_in_open(r["s"].get<std::string>(), r["t"].get<long long>(), now)) {
                req.session.set("_user_id", r["u"]);
                req.session.set("_sid", r["s"]);
                // Restores the original sign-in time, not the current one, so coming back through
                // this cookie does not extend the absolute lifetime.
                req.session.set("_signed_in", r["t"]);
                user_id = r["u"].get<std::string>();
            }
        }
    }
    if (user_id && user_loader_)
        req.user = user_loader_(*user_id, req.session);
}

void Application::save_session(const Request &req, Response &res, bool had_session_cookie) const {
    Session &session = const_cast<Session &>(req.session);
    const auto remember = session.get_text("_remember");
    if (remember) {
        // The user id is required as well, since the cookie is useless without one. The original
        // id and sign-in time go in, so ending that sign-in also ends this cookie.
        if (*remember == "set" && req.session.get_text("_user_id")) {
            // The cookie carries its own expiry and the sign-in it belongs to.
            const json sealed = {{"u", *req.session.get_text("_user_id")},
                                 {"s", req.session.get_text("_sid").value_or("")},
                                 {"t", req.session.data().value("_signed_in", json(0))},
                                 {"e", now_seconds() + settings_.remember_duration.count()}};
            res.set_cookie(settings_.remember_cookie_name, codec_.seal("remember", sealed.dump()),
                           settings_.remember_duration.count(), settings_.cookie_http_only,
                           settings_.cookie_secure, settings_.cookie_same_site);
        } else if (*remember == "clear") {
            res.set_cookie(settings_.remember_cookie_name, "", 0, settings_.cookie_http_only,
                           settings_.cookie_secure, settings_.cookie_same_site);
        }
        // Must happen before the emptiness test: after a logout this may be the last key left, and
        // only without it is the session cookie expired. It also keeps the note out of the cookie.
        session.remove("_remember");
    }
    if (session.empty()) {
        // A visitor who sent no session cookie and has nothing stored gets no cookie header for
        // it.
        if (had_session_cookie) {
            res.set_cookie(settings_.session_cookie_name, "", 0, settings_.cookie_http_only,
                           settings_.cookie_secure, settings_.cookie_same_site);
        }
        return;
    }
    // Written when it changed, and refreshed on every request while signed in.
    if (session.modified() || req.user) {
        // Each write stamps the current time, so an active user's session keeps sliding forward,
        // while "_signed_in" stays fixed and still bounds the total.
        res.set_cookie(settings_.session_cookie_name, codec_.encode(session.data()),
                       settings_.session_lifetime.count(), settings_.cookie_http_only,
                       settings_.cookie_secure, settings_.cookie_same_site);
        // The answer depends on the visitor's cookie, so shared caches must not reuse it for
        // someone else's.
        res.add_header("Vary", "Cookie");
    }
}

} // namespace ostrevia::web

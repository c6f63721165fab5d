/*
 * Fetches the latest published version from the license server over HTTP and decides whether it is
 * newer than the running one. Version strings become lists of digit strings that are compared
 * piece by piece, so no piece is ever converted to an integer. A reply without a usable version
 * ends in an empty optional, while a valid one gives a result even when there is nothing to
 * update.
 */
#include "accounts/update_checker.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "util/http_client.hpp"

namespace ostrevia::update_checker {

namespace {
// The code-hosting site of the fallback download link (a deployment value).
constexpr const char *kReleasesHost = "github.com";
} // namespace

std::vector<std::string> _parse_version(const std::string &version) {
    std::string v = trim(version);
    std::size_t start = 0;
    while (start < v.size() && v[start] == 'v')
        ++start;
    v = v.substr(start);
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const auto dot = v.find('.', pos);
        const std::string piece =
            v.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        std::string n;
        for (const char c : piece) {
            // Zeros are dropped only until the first other digit: "007" gives "7", "10" stays
            // "10".
            if (c >= '0' && c <= '9' && !(n.empty() && c == '0'))
                n += c;
        }
        // An empty piece still takes its place, so later pieces keep their position: "1..2" gives
        // {"1", "0", "2"}.
        out.push_back(n.empty() ? "0" : n);
        if (dot == std::string::npos)
            break;
        pos = dot + 1;
    }
    return out;
}

bool es_mas_nueva(const std::string &candidata, const std::string &actual) {
    // Numbers without leading zeros: the longer is the larger, equal lengths compare as text.
    const auto number_less = [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    const auto a = _parse_version(actual);
    const auto c = _parse_version(candidata);
    // The running version goes first, so equal versions give false. From 1.9 to 1.10, "9" is
    // shorter than "10" and the result is true.
    return std::lexicographical_compare(a.begin(), a.end(), c.begin(), c.end(), number_less);
}

std::optional<Resultado> verificar_actualizacion() {
    const Config &config = current_config();
    util::HttpRequest req;
    req.url = config.LICENSE_SERVER_URL + "/api/version/latest";
    req.timeout_ms = 4000;
    req.connect_timeout_ms = 4000;
    req.ca_file = config.LICENSE_SERVER_CA_FILE;
    try {
        const util::HttpResponse res = util::http_request(req);
        if (res.status != 200)
            return std::nullopt;
        // With exceptions off, malformed JSON yields a discarded value, which the object check
        // rejects.
        const auto reply = nlohmann::json::parse(res.body, nullptr, false);
        if (!reply.is_object())
            return std::nullopt;
        std::string version;
        if (const auto it = reply.find("version"); it != reply.end() && !it->is_null()) {
            if (!it->is_string())
                return std::nullopt;
            version = trim(it->get<std::string>());
        }
        if (version.empty())
            return std::nullopt;
        Resultado r;
        r.hay_actualizacion = es_mas_nueva(version, config.APP_VERSION);
        r.version_actual = config.APP_VERSION;
        r.version_nueva = version;
        const auto url = reply.find("download_url");
        // The type is checked before get, which would throw on a non-string and lose the whole
        // result instead of using the fallback link.
        if (url != reply.end() && url->is_string() && !url->get<std::string>().empty()) {
            r.url = url->get<std::string>();
        } else {
            r.url = std::string("https://") + kReleasesHost + "/" + config.UPDATE_CHECK_REPO +
                    "/releases/latest";
        }
        return r;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace ostrevia::update_checker

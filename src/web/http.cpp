/*
 * Gives handlers their view of a request and builds the answers they return. The Request lookups
 * read containers filled before the handler runs and mostly turn a missing name into an empty
 * string, while link building goes through the app pointer together with script_root. The Response
 * builders start from a default Response, fill in status, body and type, and put further headers
 * through add_header, cookies included. The text helpers at the end encode names and values for
 * URLs and headers; file answers use them for the download name.
 */
#include "web/http.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "web/app.hpp"

namespace ostrevia::web {

using json = nlohmann::ordered_json;

namespace {

// A missing key and a key with an empty value look the same to the caller.
std::string first(const std::multimap<std::string, std::string> &m, const std::string &key) {
    const auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

} // namespace

std::string Request::form(const std::string &name) const {
    return first(form_params, name);
}

std::vector<std::string> Request::form_list(const std::string &name) const {
    std::vector<std::string> out;
    // Equal keys keep their insertion order in a multimap, so the values come out in the order
    // they were added. An unknown name gives an empty list.
    const auto [b, e] = form_params.equal_range(name);
    for (auto it = b; it != e; ++it)
        out.push_back(it->second);
    return out;
}

std::string Request::query(const std::string &name) const {
    return first(query_params, name);
}

std::string Request::header(const std::string &name) const {
    // Only the requested name is lowered, so the keys of headers must already be stored in lower
    // case.
    return first(headers, util::to_lower(name));
}

// Splits each Cookie header at semicolons and returns the first item whose name matches exactly.
// For the header a=1; sid="x" and the name sid, the first item ends at position 3, the second
// starts at 4, loses its leading space and its quotes, and gives x. Items without an equals sign
// are skipped, and the value is not percent-decoded.
std::string Request::cookie(const std::string &name) const {
    const auto [b, e] = headers.equal_range("cookie");
    for (auto it = b; it != e; ++it) {
        const std::string &line = it->second;
        std::size_t pos = 0;
        while (pos < line.size()) {
            std::size_t end = line.find(';', pos);
            if (end == std::string::npos)
                end = line.size();
            std::string item = line.substr(pos, end - pos);
            const auto s = item.find_first_not_of(' ');
            item = s == std::string::npos ? "" : item.substr(s);
            const auto eq = item.find('=');
            if (eq != std::string::npos && item.substr(0, eq) == name) {
                std::string value = item.substr(eq + 1);
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    value = value.substr(1, value.size() - 2);
                }
                return value;
            }
            pos = end + 1;
        }
    }
    return "";
}

std::string Request::param(const std::string &name) const {
    const auto it = route_params.find(name);
    return it == route_params.end() ? std::string() : it->second;
}

long long Request::param_int(const std::string &name) const {
    try {
        // stoll throws for an empty text, which is what param gives for an unknown name, as well
        // as for overflow; both become a 404.
        return std::stoll(param(name));
    } catch (const std::exception &) {
        throw HttpError(404); // only reachable for numbers too large to be an id
    }
}

// The pointer refers to an element of files, so it holds only while the request lives and that
// list is unchanged. With several uploads in one field, the first is given.
const UploadedFile *Request::file(const std::string &field) const {
    for (const auto &f : files) {
        if (f.field == field)
            return &f;
    }
    return nullptr;
}

std::string UploadedFile::read() const {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read the stream's buffer directly and do not set its end flag, so this test
    // catches a file that could not be opened.
    if (!in.good() && !in.eof())
        throw std::runtime_error("No se pudo leer el archivo recibido");
    // A file cut short on disk shows up only as a difference from the recorded size.
    if (content.size() != size)
        throw std::runtime_error("No se pudo leer el archivo recibido");
    return content;
}

json Request::json() const {
    // With exceptions turned off, a malformed body yields a discarded value; callers must test
    // is_discarded() before using it.
    return json::parse(body, nullptr, false);
}

void Request::flash(const std::string &message, const std::string &category) {
    session.flash(message, category);
}

Response Request::flash_and_redirect(const std::string &message, const std::string &category,
                                     const std::string &target) {
    // The message is stored in the session, not in this answer. The target is an endpoint name for
    // url_for, not a finished address.
    flash(message, category);
    return Response::redirect(url_for(target));
}

std::string Request::url_for(const std::string &ep,
                             const std::map<std::string, std::string> &params) const {
    if (!app)
        throw std::logic_error("petición sin aplicación");
    return app->url_for(ep, params, script_root);
}

std::string Request::url_pattern(const std::string &ep,
                                 const std::map<std::string, std::string> &params,
                                 const std::vector<std::string> &placeholders) const {
    if (!app)
        throw std::logic_error("petición sin aplicación");
    return app->url_pattern(ep, params, placeholders, script_root);
}

Response Response::html(std::string body, int status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Response Response::json(const nlohmann::ordered_json &value, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    // Compact output with letters outside ASCII left as they are. The replace handler turns
    // invalid UTF-8 into the replacement character, where the default handler would throw.
    r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return r;
}

Response Response::redirect(const std::string &location, int status) {
    Response r;
    r.status = status;
    r.add_header("Location", location);
    r.body = "<!doctype html><title>Redirigiendo</title><p>Redirigiendo…</p>";
    return r;
}

Response Response::file(std::string content, const std::string &type,
                        const std::string &download_name, bool as_attachment) {
    Response r;
    r.body = std::move(content);
    r.content_type = type;
    r.add_header("Content-Disposition",
                 content_disposition(as_attachment ? "attachment" : "inline", download_name));
    // Keeps browsers from guessing another type than the declared one from the content.
    r.add_header("X-Content-Type-Options", "nosniff");
    return r;
}

// A status without a case keeps its number but gets the general wording: 418 is sent as 418 with
// the title "Error".
Response Response::error(int status) {
    const char *title = "Error";
    const char *text = "No se pudo completar la solicitud.";
    switch (status) {
    case 400:
        title = "Solicitud inválida";
        text = "La solicitud no es válida.";
        break;
    case 403:
        title = "Acceso denegado";
        text = "No tiene permisos para acceder a esta página.";
        break;
    case 404:
        title = "Página no encontrada";
        text = "La página que busca no existe.";
        break;
    case 405:
        title = "Método no permitido";
        text = "Esta dirección no acepta ese tipo de solicitud.";
        break;
    case 413:
        title = "Envío demasiado grande";
        // The 16 MB is fixed text and does not follow a change of the configured limit.
        text = "El envío supera el tamaño máximo permitido (16 MB).";
        break;
    case 429:
        title = "Demasiadas solicitudes";
        text = "Hizo demasiados intentos seguidos. Espere un minuto y vuelva a intentarlo.";
        break;
    case 503:
        title = "Demasiadas conexiones";
        text = "Hay demasiadas conexiones abiertas desde su dirección. Espere unos segundos y "
               "vuelva a intentarlo.";
        break;
    case 500:
        title = "Error interno";
        text = "Ocurrió un error inesperado. Intente nuevamente en unos instantes.";
        break;
    default:
        break;
    }
    Response r;
    // The title and text enter the page unescaped, which works because both are literals from the
    // switch; text from a request would need escaping first.
    r.status = status;
    // No inline style or script: the content security policy allows neither.
    r.body = std::string("<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>") +
             title + " - Ostrevia</title></head><body><h1>" + title + "</h1><p>" + text +
             "</p><p>Use el botón Atrás del navegador para volver.</p></body></html>";
    return r;
}

void Response::add_header(const std::string &name, const std::string &value) {
    // Appends without replacing, so one answer can carry several Set-Cookie lines.
    headers.emplace_back(name, value);
}

void Response::set_cookie(const std::string &name, const std::string &value, long long max_age,
                          bool http_only, bool secure, const std::string &same_site,
                          const std::string &path) {
    std::string line = name + "=" + value + "; Path=" + path;
    // A negative max_age leaves the lifetime out, making a cookie that lasts for the browser
    // session. Zero deletes it, with a past Expires for clients that ignore Max-Age; the browser
    // drops the cookie only if name and path match those it was set with.
    if (max_age >= 0) {
        line += "; Max-Age=" + std::to_string(max_age);
        if (max_age == 0)
            line += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
    }
    if (http_only)
        line += "; HttpOnly";
    if (secure)
        line += "; Secure";
    if (!same_site.empty())
        line += "; SameSite=" + same_site;
    add_header("Set-Cookie", line);
}

std::string percent_encode(const std::string &text, const char *safe) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // Works on unsigned bytes, because a negative char would be invalid for isalnum and as an
    // index into hex. The letter ñ is the bytes C3 B1 and becomes %C3%B1. The test for zero is
    // needed since strchr also finds the terminator of safe.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
            (c != 0 && std::strchr(safe, c) != nullptr)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string percent_decode(const std::string &text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Anything but a percent sign with two hex digits after it is copied unchanged, and a plus
        // sign stays a plus. In a%20b the digits give 2 * 16 + 0 = 32, a space, and the index
        // skips both. The result is not decoded again: %2541 becomes %41.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string content_disposition(const std::string &disposition, const std::string &name) {
    bool plain = true;
    for (const unsigned char c : name) {
        // These characters would break the quoted form or, as with line breaks, the header itself.
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\')
            plain = false;
    }
    if (plain)
        return disposition + "; filename=\"" + name + "\"";
    // ASCII fallback: letters outside ASCII, quotes, backslashes and controls become "_".
    std::string fallback;
    for (const unsigned char c : name) {
        // Skipping these bytes gives one underscore per letter: año.pdf falls back to a_o.pdf,
        // while filename* carries a%C3%B1o.pdf.
        if ((c & 0xC0) == 0x80)
            continue; // continuation bytes of one letter
        fallback += (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
    }
    return disposition + "; filename=\"" + fallback + "\"; filename*=UTF-8''" +
           percent_encode(name);
}

std::string content_type_for(const std::string &filename) {
    static const std::map<std::string, std::string> types = {
        {"html", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"bmp", "image/bmp"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain; charset=utf-8"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"dcm", "application/dicom"},
        {"mp4", "video/mp4"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"sql", "application/sql"},
        {"enc", "application/octet-stream"},
    };
    const auto dot = filename.rfind('.');
    if (dot == std::string::npos)
        return "application/octet-stream";
    // Only the part after the last dot counts, lowered to match the lower-case keys: foto.JPG is
    // looked up as jpg. A name ending in a dot finds nothing and gets the general binary type.
    const auto it = types.find(util::to_lower(filename.substr(dot + 1)));
    return it == types.end() ? "application/octet-stream" : it->second;
}

} // namespace ostrevia::web

#include "backups/pg_conninfo.hpp"

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>

namespace ostrevia::backups {

namespace {

struct OptionsFree {
    void operator()(PQconninfoOption *o) const { PQconninfoFree(o); }
};

// A value in the key=value form: quoted, with "\" and "'" escaped.
std::string quoted(const std::string &value) {
    std::string out = "'";
    for (const char c : value) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out + "'";
}

} // namespace

PgConnection split_password(const std::string &dsn) {
    char *raw_error = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsFree> options(
        PQconninfoParse(dsn.c_str(), &raw_error));
    if (!options) {
        std::string message = raw_error ? raw_error : "cadena de conexión inválida";
        if (raw_error)
            PQfreemem(raw_error);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        throw std::invalid_argument(message);
    }
    PgConnection result;
    // Rebuilt in the key=value form from libpq's own reading, so both forms and their escapes
    // are understood exactly as the client programs would understand them.
    for (const PQconninfoOption *o = options.get(); o->keyword; ++o) {
        if (!o->val)
            continue;
        const std::string keyword = o->keyword;
        if (keyword == "password") {
            result.password = o->val;
            continue;
        }
        if (!result.conninfo.empty())
            result.conninfo += ' ';
        result.conninfo += keyword + "=" + quoted(o->val);
    }
    return result;
}

} // namespace ostrevia::backups

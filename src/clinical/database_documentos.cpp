// Clinical store: the clinic's letterhead and logos, the doctors' printed data, and the documents
// issued from consultations with the snapshot that lets them be printed again as issued.

#include "clinical/database.hpp"
#include "clinical/database_internal.hpp"
#include "db/dialect.hpp"
#include "util/digest.hpp"

namespace ostrevia {

using namespace database_detail;

namespace database_detail {

// Gives the CREATE statements for these tables, in the order they must run: the index at the end
// needs `documentos_emitidos` to exist. Only the id column and the type of the logo bytes change
// between the two databases. Since each statement is IF NOT EXISTS, running them again is
// harmless, but a column added here does not reach a table that already exists.
std::vector<std::string> tablas_documentos(bool pg) {
    const std::string id = db_backend::dialect::id_column(pg ? db_backend::Backend::postgresql
                                                             : db_backend::Backend::sqlite);
    const char *blob = pg ? "BYTEA" : "BLOB";
    return {
        // One row (id 1): the texts printed at the head of every document, and the logo's digest.
        "CREATE TABLE IF NOT EXISTS membrete (id INTEGER PRIMARY KEY, nombre_impreso TEXT, "
        "direccion TEXT, localidad TEXT, telefono TEXT, email TEXT, logo_digest TEXT, "
        "usuario TEXT NOT NULL, fecha TEXT NOT NULL)",
        std::string("CREATE TABLE IF NOT EXISTS logos (digest TEXT PRIMARY KEY, tipo TEXT NOT "
                    "NULL, datos ") +
            blob + " NOT NULL, fecha TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS datos_profesionales (usuario TEXT PRIMARY KEY, "
        "nombre_impreso TEXT, especialidad TEXT, matriculas TEXT, autor TEXT NOT NULL, "
        "fecha TEXT NOT NULL)",
        // `membrete` and `profesional`: JSON texts of the letterhead's and the doctor's printed
        // data as they were at issue.
        "CREATE TABLE IF NOT EXISTS documentos_emitidos (" + id +
            ", consulta_id INTEGER NOT NULL, paciente_nombre TEXT NOT NULL, tipo TEXT NOT NULL, "
            "paciente_documento TEXT, fecha_consulta TEXT, acompanante TEXT, texto TEXT, "
            "dias_reposo INTEGER, desde TEXT, incluir_diagnostico INTEGER NOT NULL DEFAULT 0, "
            "diagnostico TEXT, membrete TEXT NOT NULL, profesional TEXT NOT NULL, "
            "logo_digest TEXT, usuario TEXT NOT NULL, fecha TEXT NOT NULL, "
            "anulado INTEGER NOT NULL DEFAULT 0, anulado_por TEXT, fecha_anulacion TEXT)",
        "CREATE INDEX IF NOT EXISTS idx_documentos_consulta ON documentos_emitidos "
        "(consulta_id, id DESC)",
    };
}

} // namespace database_detail

namespace {

// These names are at once the JSON keys read from the caller, the keys of the snapshot and, by
// position, the values bound in `guardar_membrete`. Their order must stay that of the INSERT's
// column list there, or the texts land in the wrong columns.
const char *const kCamposMembrete[] = {"nombre_impreso", "direccion", "localidad", "telefono",
                                       "email"};
// Bound by position in `guardar_datos_profesionales`, right after `usuario`, so the order here
// must follow that INSERT's columns.
const char *const kCamposProfesional[] = {"nombre_impreso", "especialidad", "matriculas"};

std::string texto_de(const Json &datos, const char *key) {
    return field(datos, key).as_text();
}

// The table holds a single row, the one `guardar_membrete` writes with id 1. Before the first save
// there is none, so callers check `is_object()` before they index the result.
Json leer_membrete(Database::Connection &c) {
    const auto row = c.execute("SELECT nombre_impreso, direccion, localidad, telefono, email, "
                               "logo_digest FROM membrete WHERE id = 1")
                         .fetchone();
    return row_or_null(row);
}

Json leer_profesional(Database::Connection &c, const std::string &usuario) {
    const auto row = c.execute("SELECT nombre_impreso, especialidad, matriculas FROM "
                               "datos_profesionales WHERE usuario = ?",
                               {usuario})
                         .fetchone();
    return row_or_null(row);
}

// Gives nothing when no logo is stored under `digest`.
std::optional<Database::Logo> leer_logo(Database::Connection &c, const std::string &digest) {
    const auto row =
        c.execute("SELECT tipo, datos FROM logos WHERE digest = ?", {digest}).fetchone();
    if (!row)
        return std::nullopt;
    const Value &datos = (*row)["datos"];
    // SQLite keeps the type of each value rather than the column's, so the bytes may come back as
    // text; they are then taken from the text.
    const auto *blob = std::get_if<db_backend::Blob>(&datos.storage());
    return Database::Logo{blob ? blob->bytes : datos.as_text(), (*row)["tipo"].as_text()};
}

// Keeps `logo` under its digest (a logo stored before stays as it was) and gives the digest.
std::string guardar_logo(Database::Connection &c, const Database::Logo &logo,
                         const std::string &ahora) {
    // The digest covers the bytes only, not `tipo`. The same image handed in again with another
    // `tipo` finds its row already there and keeps the first one's `tipo`.
    std::string digest = util::sha256_hex(logo.bytes);
    c.execute("INSERT INTO logos (digest, tipo, datos, fecha) VALUES (?, ?, ?, ?) "
              "ON CONFLICT (digest) DO NOTHING",
              {digest, logo.tipo, db_backend::Blob{logo.bytes}, ahora});
    return digest;
}

// A stored row as callers receive it: the snapshots as objects, the flags as booleans.
Json documento_json(const db_backend::ResultRow &row) {
    Json out = row.to_json();
    // Both snapshots are stored as JSON text. Parsing runs without exceptions, so a text that is
    // empty or malformed becomes an empty object and one bad row does not stop a whole list from
    // being read.
    for (const char *key : {"membrete", "profesional"}) {
        const std::string text = out[key].is_string() ? out[key].get<std::string>() : "";
        out[key] = text.empty() ? Json::object() : Json::parse(text, nullptr, false);
        if (out[key].is_discarded())
            out[key] = Json::object();
    }
    // The flags are stored as the integers 0 and 1; these lines replace the numbers that `to_json`
    // put in `out`.
    out["anulado"] = row["anulado"].as_bool();
    out["incluir_diagnostico"] = row["incluir_diagnostico"].as_bool();
    return out;
}

} // namespace

Json Database::get_membrete() const {
    return get_connection([](Connection &c) { return leer_membrete(c); });
}

// Replaces the whole letterhead, so every text is written again from `datos`, not only those that
// changed. For the logo, a new one wins even if `quitar_logo` is set; without one, `quitar_logo`
// leaves the digest null, and otherwise the present logo stays.
void Database::guardar_membrete(const Json &datos, const std::optional<Logo> &logo,
                                bool quitar_logo, const std::string &autor) const {
    get_connection(
        [&](Connection &c) {
            const std::string ahora = now_local();
            std::optional<std::string> digest;
            if (logo) {
                digest = guardar_logo(c, *logo, ahora);
            } else if (!quitar_logo) {
                // The upsert below overwrites `logo_digest` too, so the present digest has to be
                // carried over or saving just the texts would drop the logo. Reading it in the
                // same unit of work as the write keeps the two together.
                const Json actual = leer_membrete(c);
                if (actual.is_object() && actual["logo_digest"].is_string())
                    digest = actual["logo_digest"].get<std::string>();
            }
            // The leading 1 is the fixed row id. With the five texts, the digest, the author and
            // the date it makes the nine values of the INSERT, in column order.
            Params params{1};
            for (const char *key : kCamposMembrete)
                params.push_back(texto_de(datos, key));
            params.push_back(Value(digest));
            params.push_back(autor);
            params.push_back(ahora);
            c.execute("INSERT INTO membrete (id, nombre_impreso, direccion, localidad, telefono, "
                      "email, logo_digest, usuario, fecha) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT (id) DO UPDATE SET nombre_impreso = excluded.nombre_impreso, "
                      "direccion = excluded.direccion, localidad = excluded.localidad, "
                      "telefono = excluded.telefono, email = excluded.email, "
                      "logo_digest = excluded.logo_digest, usuario = excluded.usuario, "
                      "fecha = excluded.fecha",
                      params);
        },
        db_backend::Lock::immediate);
}

std::optional<Database::Logo> Database::get_logo(const std::string &digest) const {
    return get_connection([&](Connection &c) { return leer_logo(c, digest); },
                          db_backend::Lock::none);
}

// Swaps the logo with digest `digest` for `logo` and leaves the letterhead's texts, author and
// date as they were. Gives false, with nothing changed, when the letterhead names another logo or
// has not been saved yet. The old logo's row stays, because issued documents may still refer to
// its digest.
bool Database::reemplazar_logo_membrete(const std::string &digest, const Logo &logo) const {
    return get_connection(
        [&](Connection &c) {
            // Only while the letterhead still names the old logo: an administrator may have
            // chosen another one meanwhile.
            if (c.execute("UPDATE membrete SET logo_digest = ? WHERE id = 1 AND logo_digest = ?",
                          {util::sha256_hex(logo.bytes), digest})
                    .rowcount() == 0)
                return false;
            // Stored only after the update has matched, so a refused replacement leaves no unused
            // logo behind.
            guardar_logo(c, logo, now_local());
            return true;
        },
        db_backend::Lock::immediate);
}

Json Database::get_datos_profesionales(const std::string &usuario) const {
    return get_connection([&](Connection &c) { return leer_profesional(c, usuario); });
}

// `usuario` is the doctor the data belongs to and the key of the row; `autor` is whoever saved it.
// A second save for the same doctor overwrites the first.
void Database::guardar_datos_profesionales(const std::string &usuario, const Json &datos,
                                           const std::string &autor) const {
    get_connection([&](Connection &c) {
        Params params{usuario};
        for (const char *key : kCamposProfesional)
            params.emplace_back(texto_de(datos, key));
        params.emplace_back(autor);
        params.emplace_back(now_local());
        c.execute("INSERT INTO datos_profesionales (usuario, nombre_impreso, especialidad, "
                  "matriculas, autor, fecha) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (usuario) DO "
                  "UPDATE SET nombre_impreso = excluded.nombre_impreso, "
                  "especialidad = excluded.especialidad, matriculas = excluded.matriculas, "
                  "autor = excluded.autor, fecha = excluded.fecha",
                  params);
    });
}

// Issues a document: it reads the present letterhead and doctor's data, freezes them as JSON in
// the new row, reads that row back and shows it to `verificar` before returning it. Later changes
// to the letterhead or the doctor's data therefore do not alter a document already issued.
Json Database::emitir_documento(const Json &datos, const VerificarDocumento &verificar) const {
    require(datos, "consulta_id");
    require(datos, "paciente_nombre");
    require(datos, "tipo");
    require(datos, "usuario");
    return get_connection([&](Connection &c) {
        const Json membrete = leer_membrete(c);
        const std::string usuario = texto_de(datos, "usuario");
        const Json profesional = leer_profesional(c, usuario);
        // Filled from the fixed list of keys, so the snapshot has every key as a string even when
        // no letterhead was saved. The `get<std::string>()` below depends on that.
        Json textos = Json::object();
        for (const char *key : kCamposMembrete)
            textos[key] = texto_de(membrete, key);
        Json impresos = Json::object();
        for (const char *key : kCamposProfesional)
            impresos[key] = texto_de(profesional, key);
        // Nobody named: the clinic's and the doctor's own names, as the caller knows them.
        if (util::trim(textos["nombre_impreso"].get<std::string>()).empty())
            textos["nombre_impreso"] = texto_de(datos, "nombre_clinica");
        // A name made only of spaces counts as not given.
        if (util::trim(impresos["nombre_impreso"].get<std::string>()).empty())
            impresos["nombre_impreso"] = texto_de(datos, "nombre_medico");
        const Value logo = membrete.is_object() ? field(membrete, "logo_digest", Value()) : Value();
        // Null is kept apart from 0: a document without rest days stores NULL, while an explicit 0
        // is stored as 0.
        const Value dias = field(datos, "dias_reposo", Value());
        auto cur = c.cursor();
        const long long id =
            _insert_and_get_id(
                cur,
                "INSERT INTO documentos_emitidos (consulta_id, paciente_nombre, tipo, "
                "paciente_documento, fecha_consulta, acompanante, texto, dias_reposo, desde, "
                "incluir_diagnostico, diagnostico, membrete, profesional, logo_digest, usuario, "
                "fecha) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {field(datos, "consulta_id"), texto_de(datos, "paciente_nombre"),
                 texto_de(datos, "tipo"), texto_de(datos, "paciente_documento"),
                 texto_de(datos, "fecha_consulta"), texto_de(datos, "acompanante"),
                 texto_de(datos, "texto"), dias.is_null() ? Value() : Value(dias.as_int()),
                 texto_de(datos, "desde"),
                 field(datos, "incluir_diagnostico", Value(false)).as_bool() ? 1 : 0,
                 texto_de(datos, "diagnostico"), textos.dump(), impresos.dump(), logo, usuario,
                 now_local()})
                .value();
        // Read back rather than built from `datos`, so the caller gets the same shape as from
        // `get_documento`, including the columns the INSERT leaves to their defaults, such as
        // `anulado`. The row was just inserted on this connection, so `fetchone` has one to give.
        Json doc = documento_json(
            *c.execute("SELECT * FROM documentos_emitidos WHERE id = ?", {id}).fetchone());
        // `verificar` may be empty. It runs inside the unit of work, and if it throws, the caller
        // receives no document. The logo it gets is the one frozen in the row, or nothing when
        // there is none.
        if (verificar) {
            verificar(doc, logo.is_null() ? std::nullopt : leer_logo(c, logo.as_text()));
        }
        return doc;
    });
}

// Gives a null Json for an unknown id. A voided document is still returned, with `anulado` true.
Json Database::get_documento(long long documento_id) const {
    return get_connection(
        [&](Connection &c) {
            const auto row =
                c.execute("SELECT * FROM documentos_emitidos WHERE id = ?", {documento_id})
                    .fetchone();
            return row ? documento_json(*row) : Json();
        },
        db_backend::Lock::none);
}

Json Database::listar_documentos(long long consulta_id) const {
    return get_connection(
        [&](Connection &c) {
            // Starts as an array so that a consultation without documents gives an empty list and
            // not null. Voided documents are listed too, newest id first.
            Json out = Json::array();
            for (const auto &row : c.execute("SELECT * FROM documentos_emitidos WHERE "
                                             "consulta_id = ? ORDER BY id DESC",
                                             {consulta_id})
                                       .fetchall())
                out.push_back(documento_json(row));
            return out;
        },
        db_backend::Lock::none);
}

// True means that the document exists and is now void, whether by this call or an earlier one;
// false means that there is no such id.
bool Database::anular_documento(long long documento_id, const std::string &autor) const {
    return get_connection([&](Connection &c) {
        // A document voided once keeps who voided it first and when.
        auto cur = c.cursor();
        cur.execute("UPDATE documentos_emitidos SET anulado = 1, anulado_por = ?, "
                    "fecha_anulacion = ? WHERE id = ? AND anulado = 0",
                    {autor, now_local(), documento_id});
        if (cur.rowcount() > 0)
            return true;
        // No row changed, which has two causes. Voiding document 7 twice changes one row and then
        // none, but the second call finds the row here and still gives true; an id never issued
        // finds nothing and gives false.
        return c.execute("SELECT id FROM documentos_emitidos WHERE id = ?", {documento_id})
            .fetchone()
            .has_value();
    });
}

} // namespace ostrevia

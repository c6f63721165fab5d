// Clinical store: the record kept whole. Every change of a `historia_clinica` row first copies
// the row as it was into `historia_clinica_versiones`; a deleted row lives on there and can be
// restored under a new id.

#include <algorithm>
#include <map>
#include <set>

#include "clinical/database.hpp"
#include "clinical/database_internal.hpp"
#include "util/random.hpp"

namespace ostrevia {

using namespace database_detail;

namespace database_detail {

// The order of this list is also the order of the restore's INSERT, and `id` is left out on
// purpose: `fila_json` adds it by hand, while a restored row gets a new one from the database. A
// table column that is not listed here would be absent from the copies made on SQLite and would
// not come back in a restore on either backend.
const std::vector<const char *> &columnas_historia() {
    static const std::vector<const char *> columnas = {"nombre",
                                                       "fecha_nac",
                                                       "sexo",
                                                       "nro_id",
                                                       "contacto",
                                                       "direccion",
                                                       "motivo",
                                                       "historia_actual",
                                                       "antecedentes_personales",
                                                       "antecedentes_familiares",
                                                       "revision_sistemas",
                                                       "exploracion_fisica",
                                                       "resultados_pruebas",
                                                       "diagnostico",
                                                       "plan_tratamiento",
                                                       "evolucion",
                                                       "email",
                                                       "contacto_familiar",
                                                       "num_afiliado",
                                                       "obra_social",
                                                       "estudios_path",
                                                       "es_solo_paciente",
                                                       "nacionalidad",
                                                       "profesion",
                                                       "estudios_complementarios",
                                                       "estado",
                                                       "fecha_registro",
                                                       "usuario"};
    return columnas;
}

namespace {

// The row `h` as one JSON object text, column names as keys.
const std::string &fila_json(db_backend::Backend backend) {
    // PostgreSQL turns the whole row into JSON by itself, whereas SQLite needs each key and column
    // spelled out. Both texts use the alias `h`, so the query they are pasted into must give the
    // table that name.
    static const std::string pg = "row_to_json(h)::text";
    static const std::string sqlite = [] {
        // Grows into "json_object('id', h.id, 'nombre', h.nombre, 'fecha_nac', h.fecha_nac" and so
        // on; the closing bracket is added on return.
        std::string out = "json_object('id', h.id";
        for (const char *columna : columnas_historia())
            out += std::string(", '") + columna + "', h." + columna;
        return out + ")";
    }();
    return backend == db_backend::Backend::postgresql ? pg : sqlite;
}

} // namespace

// Must run before the change it records and in the same transaction, because it copies the rows as
// they stand at that moment. `condicion` is pasted into the SQL as text and may use the alias `h`;
// its values belong in `params`, one for each placeholder. Returns the number of rows copied,
// which is 0 when the condition matches none.
long long guardar_versiones(db_backend::CompatConnection &c, const std::string &condicion,
                            const db_backend::Params &params, const char *accion,
                            const std::string &autor) {
    const bool pg = c.backend() == db_backend::Backend::postgresql;
    // The row locks keep a second change of the same rows waiting until this one commits, so
    // that both never take the same version number.
    if (pg)
        c.execute("SELECT h.id FROM historia_clinica h WHERE " + condicion + " FOR UPDATE", params);
    // Placeholders are bound by position: these four stand in the select list, ahead of the WHERE,
    // so the caller's values have to follow them. The one uuid serves the whole statement, so rows
    // changed together share a `cambio_id`, by which `historial_paciente` later groups them.
    db_backend::Params all{std::string(accion), autor, now_local(), util::uuid4_hex()};
    all.insert(all.end(), params.begin(), params.end());
    // A row without versions gets 0 + 1 = 1, and one that has versions 1 and 2 gets 3. An empty
    // `autor` falls back to the row's own `usuario`. The casts give the bare placeholders a type,
    // which PostgreSQL cannot infer from their place in a select list.
    return c
        .execute("INSERT INTO historia_clinica_versiones "
                 "(registro_id, version, accion, datos, usuario, fecha, cambio_id) "
                 "SELECT h.id, COALESCE((SELECT MAX(v.version) FROM historia_clinica_versiones v "
                 "WHERE v.registro_id = h.id), 0) + 1, CAST(? AS TEXT), " +
                     fila_json(c.backend()) +
                     ", COALESCE(NULLIF(CAST(? AS TEXT), ''), h.usuario), CAST(? AS TEXT), "
                     "CAST(? AS TEXT) FROM historia_clinica h WHERE " +
                     condicion,
                 all)
        .rowcount();
}

} // namespace database_detail

namespace {

// Null and the empty string both become "", and the number 1 and the string "1" both become "1",
// so a value that differs only in how it is stored does not count as a change.
std::string texto(const Json &v) {
    if (v.is_null())
        return "";
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// The fields whose text differs between two states of a row (`id` aside), in the first's order
// and then the second's new ones; only `campos` when given.
Json cambios(const Json &antes, const Json &despues,
             const std::set<std::string> *campos = nullptr) {
    Json out = Json::array();
    // A key the row lacks reads as "", just like a null one, so comparing with an empty object
    // treats every field as blank instead of failing.
    auto valor = [](const Json &fila, const std::string &k) {
        const auto it = fila.find(k);
        return it == fila.end() ? std::string() : texto(*it);
    };
    std::vector<std::string> claves;
    for (const auto &[k, _] : antes.items())
        claves.push_back(k);
    for (const auto &[k, _] : despues.items()) {
        // Without this test a key present in both states would be compared and reported twice.
        if (!antes.contains(k))
            claves.push_back(k);
    }
    for (const auto &k : claves) {
        // The `id` can differ between two states of the same record, since a restore's version
        // carries the new row's id; that is not a change of content.
        if (k == "id" || (campos && !campos->count(k)))
            continue;
        const std::string a = valor(antes, k);
        const std::string d = valor(despues, k);
        // With `motivo` going from "tos" to "fiebre", the entry is campo "motivo", antes "tos",
        // despues "fiebre".
        if (a != d)
            out.push_back({{"campo", k}, {"antes", a}, {"despues", d}});
    }
    return out;
}

Json parse_datos(const db_backend::Value &v) {
    // The final `false` turns off exceptions, so malformed text yields a discarded value, which is
    // not an object and becomes an empty one. Callers can therefore use `value` and `find` on the
    // result without checking it first.
    Json out = Json::parse(v.as_text(), nullptr, false);
    return out.is_object() ? out : Json::object();
}

// Whether row state `a` is newer than `b` as the patient's latest row is chosen: a later
// `fecha_registro`, or the same one and a greater id.
bool mas_reciente(const Json &a, const Json &b) {
    // The dates are compared as text, which follows time only while they are written year first
    // and at a fixed width. A row without a date reads as "" and ranks as the oldest.
    const std::string fa = texto(a.value("fecha_registro", Json()));
    const std::string fb = texto(b.value("fecha_registro", Json()));
    if (fa != fb)
        return fa > fb;
    return a.value("id", 0LL) > b.value("id", 0LL);
}

// The filter `historial_paciente` hands to `cambios`: a change that touches only fields outside
// this set gives an empty list and so no entry in the patient's history.
const std::set<std::string> &campos_paciente() {
    static const std::set<std::string> campos = [] {
        std::set<std::string> out{"nombre"};
        out.insert(kCamposPersonales.begin(), kCamposPersonales.end());
        return out;
    }();
    return campos;
}

} // namespace

namespace {

// The versions of one row, newest first, each with its changes against the next version or,
// for the newest, against `actual` (the present row, null when there is none).
Json versiones_de(Database::Connection &c, long long registro_id, const Json &actual) {
    // The descending order is what the loop below depends on: when a version is reached, the state
    // that came after it has just been read.
    const auto filas = c.execute("SELECT version, accion, usuario, fecha, datos FROM "
                                 "historia_clinica_versiones WHERE registro_id = ? "
                                 "ORDER BY version DESC",
                                 {registro_id})
                           .fetchall();
    Json out = Json::array();
    // For a deleted row the newest version is compared with an empty object, so each of its filled
    // fields shows as changed to "".
    Json siguiente = actual.is_object() ? actual : Json::object();
    for (const auto &f : filas) {
        Json datos = parse_datos(f["datos"]);
        // With versions 1 and 2, version 2 is compared with the present row and version 1 with the
        // data of version 2. `siguiente` may take over `datos` only after this comparison has used
        // it.
        out.push_back({{"version", f["version"].as_int()},
                       {"accion", f["accion"].as_text()},
                       {"usuario", f["usuario"].as_text()},
                       {"fecha", f["fecha"].as_text()},
                       {"cambios", cambios(datos, siguiente)}});
        siguiente = std::move(datos);
    }
    return out;
}

Json fila_actual(Database::Connection &c, long long registro_id) {
    return row_or_null(
        c.execute("SELECT * FROM historia_clinica WHERE id = ?", {registro_id}).fetchone());
}

} // namespace

// Also works for the id of a deleted row: the present state is then null and the versions are
// still listed.
Json Database::get_versiones(long long registro_id) const {
    return get_connection(
        [&](Connection &c) { return versiones_de(c, registro_id, fila_actual(c, registro_id)); });
}

// Unlike `get_versiones`, this gives an empty list when the row no longer exists, even if versions
// of it are stored. `versiones` is overwritten in both cases, and a null return tells the caller
// there is no such consultation.
Json Database::get_consulta_con_versiones(long long consulta_id, Json &versiones) const {
    return get_connection([&](Connection &c) {
        Json consulta = fila_actual(c, consulta_id);
        versiones = consulta.is_null() ? Json::array() : versiones_de(c, consulta_id, consulta);
        return consulta;
    });
}

// Name and doctor are matched on the present rows, so versions written under an earlier name are
// included, while those of deleted rows drop out of the join. The edits are then grouped by
// `cambio_id`, one row is chosen to stand for each group, and the groups are listed newest first.
Json database_detail::historial_paciente(db_backend::CompatConnection &c, const std::string &nombre,
                                         const std::string &usuario) {
    const auto filas = c.execute("SELECT v.id, v.registro_id, v.version, v.accion, v.usuario, "
                                 "v.fecha, v.cambio_id, v.datos FROM historia_clinica h "
                                 "JOIN historia_clinica_versiones v ON v.registro_id = h.id "
                                 "WHERE h.nombre = ? AND h.usuario = ? "
                                 "ORDER BY v.registro_id, v.version",
                                 {nombre, usuario})
                           .fetchall();
    Json out = Json::array();
    // Returning here also keeps the query below from being built with an empty IN list, which
    // PostgreSQL rejects.
    if (filas.empty())
        return out;
    // The rows' present states, for the newest version of each.
    std::map<long long, Json> actuales;
    std::string ids;
    db_backend::Params params;
    for (const auto &f : filas) {
        const long long id = f["registro_id"].as_int();
        // `second` is true only the first time an id is seen, so ids 7, 7, 9 give "?, ?" with the
        // values 7 and 9.
        if (actuales.emplace(id, Json::object()).second) {
            ids += ids.empty() ? "?" : ", ?";
            params.emplace_back(id);
        }
    }
    for (const auto &r :
         c.execute("SELECT * FROM historia_clinica WHERE id IN (" + ids + ")", params).fetchall()) {
        actuales[r["id"].as_int()] = r.to_json();
    }
    // Per change: the versioned row that was the patient's latest, and its state after the
    // change (the row's next version, or its present state).
    struct Cambio {
        Json antes, despues, cabecera;
        long long orden = 0;
    };
    std::map<std::string, Cambio> por_cambio;
    for (std::size_t i = 0; i < filas.size(); ++i) {
        const auto &f = filas[i];
        const std::string accion = f["accion"].as_text();
        // Versions with another `accion` get no entry of their own, but they still serve as the
        // next state of the edit before them through `filas[i + 1]`.
        if (accion != "edicion")
            continue;
        const long long id = f["registro_id"].as_int();
        Json antes = parse_datos(f["datos"]);
        // With rows ordered by id and version as 7, 7, 9, the first takes its later state from the
        // second, while the second and third are the newest of their id and take the present row.
        const bool ultima = i + 1 == filas.size() || filas[i + 1]["registro_id"].as_int() != id;
        Json despues = ultima ? actuales[id] : parse_datos(filas[i + 1]["datos"]);
        auto &cambio = por_cambio[f["cambio_id"].as_text()];
        // Taken over every row of the group, including those not chosen to represent it, so that
        // the sort below does not depend on which row wins.
        cambio.orden = std::max<long long>(cambio.orden, f["id"].as_int());
        // One change can touch several rows of a patient, and it should appear once. Of rows dated
        // 2024-01-05 and 2024-03-02, the second represents the change. The null test has to come
        // first, because a new group has no `antes` object for `mas_reciente` to read.
        if (cambio.cabecera.is_null() || mas_reciente(antes, cambio.antes)) {
            cambio.cabecera = {{"usuario", f["usuario"].as_text()},
                               {"fecha", f["fecha"].as_text()},
                               {"accion", accion}};
            cambio.antes = std::move(antes);
            cambio.despues = std::move(despues);
        }
    }
    // The map is sorted by `cambio_id`, a random value that says nothing about time, hence the
    // second ordering. The pointers stay valid because `por_cambio` gets no more entries after
    // this.
    std::vector<Cambio *> orden;
    for (auto &[_, cambio] : por_cambio)
        orden.push_back(&cambio);
    // Ordering by version row id also separates changes that carry the same `fecha`.
    std::sort(orden.begin(), orden.end(),
              [](const Cambio *a, const Cambio *b) { return a->orden > b->orden; });
    for (const Cambio *cambio : orden) {
        Json lista = cambios(cambio->antes, cambio->despues, &campos_paciente());
        if (lista.empty())
            continue;
        Json entrada = cambio->cabecera;
        entrada["cambios"] = std::move(lista);
        out.push_back(std::move(entrada));
    }
    return out;
}

Json Database::get_historial_paciente(const std::string &nombre, const std::string &usuario) const {
    return get_connection([&](Connection &c) { return historial_paciente(c, nombre, usuario); });
}

Json Database::get_pagina_paciente(const std::string &nombre, const std::string &usuario,
                                   long long accesos) const {
    return get_connection([&](Connection &c) {
        Json out = {{"paciente", paciente_info(c, nombre, usuario)},
                    {"consultas", Json::array()},
                    {"historial", Json::array()},
                    {"accesos", Json::array()}};
        // An unknown patient still gets all four keys, with `paciente` null and the lists empty,
        // and the other queries are not run.
        if (out["paciente"].is_null())
            return out;
        out["consultas"] = consultas_paciente(c, kColumnasLista, nombre, usuario);
        out["historial"] = historial_paciente(c, nombre, usuario);
        out["accesos"] = database_detail::accesos_paciente(c, nombre, usuario, accesos);
        return out;
    });
}

namespace {

// Has to be used in a query that calls the versions table `v`. A single 'restauracion' version
// hides every deletion stored under that `registro_id`.
const char *const kNoRestaurado =
    "NOT EXISTS (SELECT 1 FROM historia_clinica_versiones r WHERE r.registro_id = v.registro_id "
    "AND r.accion = 'restauracion')";

} // namespace

// The `id` in each entry is that of the version row, which is the value `restaurar_registro`
// expects, not the `registro_id`.
Json Database::listar_eliminados(long long limite) const {
    return get_connection([&](Connection &c) {
        Json out = Json::array();
        for (const auto &f :
             c.execute(std::string("SELECT v.id, v.registro_id, v.usuario, v.fecha, v.datos FROM "
                                   "historia_clinica_versiones v WHERE v.accion = 'eliminacion' "
                                   "AND ") +
                           kNoRestaurado + " ORDER BY v.fecha DESC, v.id DESC LIMIT ?",
                       {limite})
                 .fetchall()) {
            // The consultation's own row is gone, so patient, date and doctor come from the copy.
            // Its `usuario` is the doctor, whereas the version's `usuario` is whoever deleted the
            // row.
            const Json datos = parse_datos(f["datos"]);
            out.push_back({{"id", f["id"].as_int()},
                           {"registro_id", f["registro_id"].as_int()},
                           {"paciente", texto(datos.value("nombre", Json()))},
                           {"fecha_consulta", texto(datos.value("fecha_registro", Json()))},
                           {"medico", texto(datos.value("usuario", Json()))},
                           {"es_solo_paciente", datos.value("es_solo_paciente", Json(0)) == 1},
                           {"eliminado_por", f["usuario"].as_text()},
                           {"fecha_eliminacion", f["fecha"].as_text()}});
        }
        return out;
    });
}

namespace {

// Whether the doctor's patient now named `nombre` is someone other than the deleted row's
// patient: another identity document or date of birth (where both are known), or no present row
// of that name that was already the patient's, under that name, when the row was deleted.
bool nombre_ocupado(Database::Connection &c, const Json &borrada, long long borrada_id,
                    const std::string &borrada_en) {
    const std::string nombre = texto(borrada.value("nombre", Json()));
    const std::string medico = texto(borrada.value("usuario", Json()));
    const auto filas = c.execute("SELECT id, nro_id, fecha_nac, fecha_registro FROM "
                                 "historia_clinica WHERE nombre = ? AND usuario = ? "
                                 "ORDER BY fecha_registro DESC, id DESC",
                                 {nombre, medico})
                           .fetchall();
    // Nobody holds the name now, so the row can return under it.
    if (filas.empty())
        return false;
    const std::string documento = util::trim(texto(borrada.value("nro_id", Json())));
    // Only the newest present row is consulted. A matching document settles the matter before the
    // dates of birth are compared, so a corrected date does not block the restore.
    if (!documento.empty() && documento == util::trim(filas[0]["nro_id"].as_text()))
        return false; // the same identity document: the same patient
    for (const char *campo : {"nro_id", "fecha_nac"}) {
        const std::string antes = util::trim(texto(borrada.value(campo, Json())));
        const std::string ahora = util::trim(filas[0][campo].as_text());
        // A blank on either side proves nothing and is passed over. Birth dates 1980-01-02 and
        // 1980-01-20 are enough to call them two people.
        if (!antes.empty() && !ahora.empty() && antes != ahora)
            return true;
    }
    // A single row that already held the name at the deletion is enough to show it is the same
    // patient.
    for (const auto &f : filas) {
        // Written after the deletion: a later id and a later time (a row written within the
        // deletion's second counts as later, unless its id shows it is older).
        if (f["id"].as_int() > borrada_id && f["fecha_registro"].as_text() >= borrada_en)
            continue;
        // Renamed to this name since the deletion: a later version of the row under another name.
        const auto renombrada =
            c.execute("SELECT datos FROM historia_clinica_versiones WHERE registro_id = ? AND "
                      "fecha >= ? ORDER BY version",
                      {f["id"].as_int(), borrada_en})
                .fetchall();
        // A version holds the state before a change, so another name in one dated at or after the
        // deletion means the row was called something else at that point. With no such versions
        // `none_of` is true, and the row counts as having kept its name.
        const bool siempre = std::none_of(renombrada.begin(), renombrada.end(), [&](const auto &v) {
            return texto(parse_datos(v["datos"]).value("nombre", Json())) != nombre;
        });
        if (siempre)
            return false;
    }
    // The name is in use, but only by rows that were written or renamed after the deletion.
    return true;
}

} // namespace

// `version_id` names the version row of the deletion, not the lost consultation. The checks come
// first and the writes after them, all within one connection call under the immediate lock
// requested at its end, so a refused restore changes nothing and reports the reason in `estado`.
Database::Restauracion Database::restaurar_registro(long long version_id,
                                                    const std::string &autor) const {
    return get_connection(
        [&](Connection &c) {
            Restauracion out;
            // On PostgreSQL the deletion's version row is locked, so that a second restore of
            // it waits and then finds this one.
            const auto v = c.execute(std::string("SELECT registro_id, accion, fecha, datos FROM "
                                                 "historia_clinica_versiones WHERE id = ?") +
                                         (_es_postgres(c.cursor()) ? " FOR UPDATE" : ""),
                                     {version_id})
                               .fetchone();
            // An unknown id, or a version that is not a deletion, returns the result with its
            // default `estado` and no patient data.
            if (!v || (*v)["accion"].as_text() != "eliminacion")
                return out;
            const long long anterior = (*v)["registro_id"].as_int();
            const Json datos = parse_datos((*v)["datos"]);
            // Filled in before the checks, so that a refusal also tells the caller which patient
            // and doctor it concerns.
            out.paciente = texto(datos.value("nombre", Json()));
            out.medico = texto(datos.value("usuario", Json()));
            out.estudios_path = texto(datos.value("estudios_path", Json()));
            // Either sign is enough: a 'restauracion' version stored under the old id, or a
            // present row that has that id.
            const bool restaurado =
                c.execute("SELECT 1 FROM historia_clinica_versiones WHERE registro_id = ? AND "
                          "accion = 'restauracion'",
                          {anterior})
                    .fetchone()
                    .has_value() ||
                c.execute("SELECT 1 FROM historia_clinica WHERE id = ?", {anterior})
                    .fetchone()
                    .has_value();
            if (restaurado) {
                out.estado = Restauracion::Estado::ya_restaurado;
                return out;
            }
            if (nombre_ocupado(c, datos, anterior, (*v)["fecha"].as_text())) {
                out.estado = Restauracion::Estado::nombre_ocupado;
                return out;
            }
            std::string columnas, marcas;
            Params params;
            // Names, marks and values grow in step from the same list, so each value lands in its
            // own column. A column the copy does not contain is bound as a default `Value()`. With
            // `id` not listed, the database assigns the new one.
            for (const char *columna : columnas_historia()) {
                columnas += (columnas.empty() ? "" : ", ") + std::string(columna);
                marcas += marcas.empty() ? "?" : ", ?";
                const auto it = datos.find(columna);
                params.push_back(it == datos.end() ? Value() : json_value(*it));
            }
            auto cur = c.cursor();
            out.nuevo_id = _insert_and_get_id(cur,
                                              "INSERT INTO historia_clinica (" + columnas +
                                                  ") VALUES (" + marcas + ")",
                                              params)
                               .value();
            // The documents issued from the consultation follow it to its new id.
            c.execute("UPDATE documentos_emitidos SET consulta_id = ? WHERE consulta_id = ?",
                      {out.nuevo_id, anterior});
            // The restore, kept beside the deletion: who brought the row back, when, and as
            // which row (its new id is in `datos`).
            const auto nueva =
                c.execute("SELECT * FROM historia_clinica WHERE id = ?", {out.nuevo_id}).fetchone();
            // The version is filed under the old id, where the check above and `kNoRestaurado`
            // look for it; if the deletion was version 3, this is 4. The deletion's own row
            // guarantees that MAX(version) is not null. `anterior` is bound twice, first as the
            // value to store and last for the WHERE.
            c.execute(
                "INSERT INTO historia_clinica_versiones (registro_id, version, accion, "
                "datos, usuario, fecha, cambio_id) SELECT CAST(? AS INTEGER), MAX(version) + 1, "
                "'restauracion', CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), "
                "CAST(? AS TEXT) FROM historia_clinica_versiones "
                "WHERE registro_id = ?",
                {anterior, nueva->to_json().dump(), autor, now_local(), util::uuid4_hex(),
                 anterior});
            out.estado = Restauracion::Estado::restaurado;
            return out;
        },
        db_backend::Lock::immediate);
}

} // namespace ostrevia

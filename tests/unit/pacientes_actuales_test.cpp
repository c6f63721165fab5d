// The patients' current rows, on each backend: the table the patient lists read, kept by the
// database's triggers, always names each patient's latest row, whatever writes the rows; the
// lists answer exactly what the row-by-row search for a newer row answered; a database written
// before the table existed gets it filled at its first connection.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "clinical/database.hpp"
#include "database_fixture.hpp"

namespace ostrevia {
namespace {

using testing::Json;

// The listings as they were written before the table existed: each row kept only when no row
// of the same patient is newer (or as new with a greater id).
std::string latest_row_condition(bool is_admin) {
    return std::string(
               " AND NOT EXISTS (SELECT 1 FROM historia_clinica n WHERE n.nombre = h.nombre") +
           (is_admin ? "" : " AND n.usuario = h.usuario") +
           " AND (n.fecha_registro > h.fecha_registro OR "
           "(n.fecha_registro = h.fecha_registro AND n.id > h.id)))";
}

const char *const kColumnasLista =
    "h.nombre, h.nro_id, h.fecha_nac, h.sexo, h.contacto, h.email, h.direccion, "
    "h.contacto_familiar, h.num_afiliado, h.fecha_registro AS ultima_consulta";

const char *const kCopiados = ", fecha_registro, estado, nro_id, fecha_nac, sexo, contacto, "
                              "email, direccion, contacto_familiar, num_afiliado, obra_social";

class PacientesActuales : public testing::StoreTest {
  public:
    Database &store() { return *db_; }
    void run(const std::string &statement, const db_backend::Params &params = {}) {
        sql(statement, params);
    }
    long long sql_id(const std::string &query) { return sql(query)[0][0].as_int(); }
    // The database as a version before the table of current rows had it: no table, no triggers.
    void sin_tabla_de_actuales() {
        if (postgres()) {
            run("DROP TRIGGER pacientes_actuales ON historia_clinica");
        } else {
            for (const char *t : {"alta", "cambio", "datos", "baja"})
                run(std::string("DROP TRIGGER pacientes_actuales_") + t);
        }
        run("DROP TABLE pacientes_actuales");
    }

    // The listing and the search as the earlier queries answered them.
    Json lista_anterior(const std::optional<std::string> &usuario, bool is_admin,
                        const std::string &estado) {
        std::string q =
            std::string("SELECT ") + kColumnasLista + " FROM historia_clinica h WHERE h.estado = ?";
        db_backend::Params p{estado};
        if (!is_admin) {
            q += " AND h.usuario = ?";
            p.push_back(*usuario);
        }
        q += latest_row_condition(is_admin) + " ORDER BY h.nombre";
        return filas(sql(q, p));
    }
    Json busqueda_anterior(const std::string &texto, const std::string &usuario) {
        const char *esc = postgres() ? "" : " ESCAPE '\\'";
        auto like = [&](const char *c) { return std::string("h.") + c + " LIKE ?" + esc; };
        const std::string q =
            "SELECT h.nombre, h.nro_id, h.contacto, h.email, h.fecha_registro AS "
            "ultima_consulta FROM historia_clinica h WHERE h.estado = ? AND h.usuario = ? AND (" +
            like("nombre") + " OR " + like("nro_id") + " OR " + like("contacto") + " OR " +
            like("email") + ")" + latest_row_condition(false) + " ORDER BY CASE WHEN " +
            like("nombre") + " THEN 0 WHEN " + like("nro_id") + " THEN 1 WHEN " + like("contacto") +
            " THEN 2 WHEN " + like("email") + " THEN 3 ELSE 4 END, h.nombre";
        db_backend::Params p{std::string("activo"), usuario};
        for (int i = 0; i < 4; ++i)
            p.emplace_back("%" + texto + "%");
        for (int i = 0; i < 4; ++i)
            p.emplace_back(texto + "%");
        return filas(sql(q, p));
    }

    // The table as the triggers left it, and as the latest rows say it should be: the row's id
    // and its listed fields, and the patient's first row and its date.
    Json actuales() {
        return filas(sql(std::string("SELECT usuario, nombre, registro_id") + kCopiados +
                         ", primer_registro_id, primera_fecha FROM pacientes_actuales ORDER BY "
                         "usuario, nombre"));
    }
    Json actuales_esperados() {
        std::string copiados = kCopiados;
        for (std::size_t at = copiados.find(", "); at != std::string::npos;
             at = copiados.find(", ", at + 4)) {
            copiados.insert(at + 2, "h.");
        }
        const std::string primero = "(SELECT MIN(p.id) FROM historia_clinica p WHERE p.usuario = "
                                    "h.usuario AND p.nombre = h.nombre AND p.fecha_registro = "
                                    "(SELECT MIN(q.fecha_registro) FROM historia_clinica q WHERE "
                                    "q.usuario = h.usuario AND q.nombre = h.nombre))";
        return filas(sql("SELECT h.usuario, h.nombre, h.id AS registro_id" + copiados + ", " +
                         primero +
                         " AS primer_registro_id, (SELECT MIN(q.fecha_registro) FROM "
                         "historia_clinica q WHERE q.usuario = h.usuario AND q.nombre = h.nombre) "
                         "AS primera_fecha FROM historia_clinica h WHERE 1 = 1" +
                         latest_row_condition(false) + " ORDER BY h.usuario, h.nombre"));
    }

    // Every listing of the store against the earlier query, and the table itself.
    void comparar(const std::string &donde) {
        ASSERT_EQ(actuales(), actuales_esperados()) << donde;
        for (const char *estado : {"activo", "exportado"}) {
            for (const char *medico : {"dra", "drb", "drc"}) {
                EXPECT_EQ(store().get_all_pacientes(std::string(medico), false, estado),
                          lista_anterior(std::string(medico), false, estado))
                    << donde << " " << medico << " " << estado;
            }
            EXPECT_EQ(store().get_all_pacientes(std::nullopt, true, estado),
                      lista_anterior(std::nullopt, true, estado))
                << donde << " todos " << estado;
        }
        for (const char *texto : {"a", "Pé", "1", "ñ"}) {
            EXPECT_EQ(store().search_pacientes(texto, std::string("dra")),
                      busqueda_anterior(texto, "dra"))
                << donde << " " << texto;
        }
    }

  private:
    static Json filas(const std::vector<db_backend::ResultRow> &rows) {
        Json out = Json::array();
        for (const auto &r : rows)
            out.push_back(r.to_json());
        return out;
    }
};

// Random writes of every kind, straight in SQL as any code could write them, with many rows of
// one date (ties broken by id), names that differ only by accent or case, and doctors sharing
// names.
TEST_P(PacientesActuales, ListsAnswerAsTheRowByRowQueryAfterRandomWrites) {
    const std::vector<std::string> nombres = {"Ana Pérez", "Ana Perez", "ana pérez", "Beto Núñez",
                                              "Carla 1",   "Dario",     "Eña",       "Zoe"};
    const std::vector<std::string> medicos = {"dra", "drb", "drc"};
    const std::vector<std::string> fechas = {"2024-01-01 10:00:00", "2024-01-01 10:00:00",
                                             "2024-02-01 09:00:00", "2023-12-31 23:59:59"};
    std::mt19937 rng(20261215);
    auto uno = [&](const auto &v) { return v[rng() % v.size()]; };
    for (int paso = 0; paso < 160; ++paso) {
        const int op = static_cast<int>(rng() % 10);
        if (op < 4) {
            run("INSERT INTO historia_clinica (nombre, usuario, nro_id, contacto, "
                "es_solo_paciente, estado, fecha_registro) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {uno(nombres), uno(medicos), std::to_string(rng() % 20), std::string("11 5"),
                 static_cast<long long>(rng() % 2), rng() % 5 ? "activo" : "exportado",
                 uno(fechas)});
        } else if (op == 4) {
            run("UPDATE historia_clinica SET nombre = ? WHERE nombre = ? AND usuario = ?",
                {uno(nombres), uno(nombres), uno(medicos)}); // a patient renamed
        } else if (op == 5) {
            run("UPDATE historia_clinica SET nombre = ? WHERE id = (SELECT MIN(id) FROM "
                "historia_clinica WHERE usuario = ?)",
                {uno(nombres), uno(medicos)}); // one row moved to another patient
        } else if (op == 6) {
            run("UPDATE historia_clinica SET fecha_registro = ? WHERE id = (SELECT MAX(id) FROM "
                "historia_clinica WHERE nombre = ?)",
                {uno(fechas), uno(nombres)});
        } else if (op == 7) {
            run("UPDATE historia_clinica SET usuario = ? WHERE id = (SELECT MIN(id) FROM "
                "historia_clinica WHERE nombre = ?)",
                {uno(medicos), uno(nombres)});
        } else if (op == 8) {
            run("DELETE FROM historia_clinica WHERE id = (SELECT MAX(id) FROM historia_clinica "
                "WHERE usuario = ?)",
                {uno(medicos)});
        } else if (rng() % 2) {
            run("UPDATE historia_clinica SET estado = ?, contacto = ? WHERE nombre = ?",
                {rng() % 2 ? "activo" : "exportado", std::to_string(paso), uno(nombres)});
        } else {
            // One row's listed fields, the patient's current row or not.
            db_backend::Value afiliado;
            if (rng() % 3)
                afiliado = db_backend::Value(std::to_string(paso));
            run("UPDATE historia_clinica SET nro_id = ?, email = ?, fecha_nac = ?, sexo = ?, "
                "direccion = ?, contacto_familiar = ?, num_afiliado = ?, obra_social = ? WHERE "
                "id = (SELECT "
                "MAX(id) FROM historia_clinica WHERE nombre = ?) OR id = (SELECT MIN(id) FROM "
                "historia_clinica WHERE usuario = ?)",
                {std::to_string(rng() % 50), "p" + std::to_string(paso) + "@correo.example",
                 std::string("1980-05-0") + std::to_string(1 + rng() % 9), std::string("F"),
                 "Calle " + std::to_string(paso), std::string("hija"), afiliado,
                 rng() % 2 ? "OSDE" : "Pami", uno(nombres), uno(medicos)});
        }
        if (paso % 16 == 15) {
            ASSERT_NO_FATAL_FAILURE(comparar("paso " + std::to_string(paso)));
        }
    }
}

// The store's own writes, each followed by the check of the table.
TEST_P(PacientesActuales, EveryStoreWriteKeepsTheCurrentRowRight) {
    const long long card = store().crear_paciente({{"nombre", "Ana"}, {"usuario", "dra"}});
    const long long c1 = store().crear_consulta({{"nombre", "Ana"}, {"usuario", "dra"}});
    run("UPDATE historia_clinica SET fecha_registro = '2020-01-01 00:00:00' WHERE id = ?", {card});
    struct Case {
        const char *what;
        std::function<void(PacientesActuales &)> write;
    };
    const std::vector<Case> cases = {
        {"a new patient",
         [](auto &t) {
             t.store().crear_paciente({{"nombre", "Beto"}, {"usuario", "dra"}});
         }},
        {"a consultation",
         [](auto &t) {
             t.store().crear_consulta({{"nombre", "Beto"}, {"usuario", "dra"}});
         }},
        {"a consultation edited to another patient",
         [&](auto &t) {
             EXPECT_TRUE(t.store().actualizar_consulta(c1, {{"nombre", "Carla"}}, "dra"));
         }},
        {"a patient's personal data edited",
         [](auto &t) {
             EXPECT_TRUE(t.store().actualizar_paciente("Beto", "dra",
                                                       {{"nombre", "Beto"},
                                                        {"nro_id", "30111222"},
                                                        {"email", "beto@correo.example"},
                                                        {"sexo", "M"}},
                                                       "dra"));
         }},
        {"a patient renamed",
         [](auto &t) {
             EXPECT_TRUE(
                 t.store().actualizar_paciente("Beto", "dra", {{"nombre", "Roberto"}}, "dra"));
         }},
        {"a patient archived",
         [](auto &t) { EXPECT_TRUE(t.store().archivar_paciente("Roberto", "dra", "dra")); }},
        {"a consultation deleted",
         [&](auto &t) { EXPECT_TRUE(t.store().eliminar_consulta(c1, "dra")); }},
        {"a deleted consultation restored",
         [](auto &t) {
             const auto id = t.sql_id("SELECT MAX(id) FROM historia_clinica_versiones WHERE "
                                      "accion = 'eliminacion'");
             t.store().restaurar_registro(id, "admin");
         }},
        {"a patient deleted",
         [](auto &t) { t.store().eliminar_paciente("Roberto", "dra", "dra"); }},
    };
    for (const auto &c : cases) {
        c.write(*this);
        ASSERT_NO_FATAL_FAILURE(comparar(c.what));
    }
    EXPECT_FALSE(actuales().empty());
}

// Writers of one patient at the same time, each in its own unit of work: new patients (whose
// entry does not exist yet) and patients with rows, renamed while others add consultations.
TEST_P(PacientesActuales, SimultaneousWritersOfOnePatientLeaveItRight) {
    store().crear_paciente({{"nombre", "Ana"}, {"usuario", "dra"}});
    std::vector<std::thread> threads;
    std::atomic<int> fallos{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                try {
                    store().crear_consulta({{"nombre", "Nuevo " + std::to_string(i % 3)},
                                            {"usuario", "drb"},
                                            {"motivo", std::to_string(t)}});
                    store().crear_consulta({{"nombre", "Ana"}, {"usuario", "dra"}});
                    if (t == 0 && i % 5 == 4) {
                        store().actualizar_paciente(
                            "Ana", "dra", {{"nombre", "Ana"}, {"email", std::to_string(i)}}, "dra");
                    }
                } catch (const std::exception &) {
                    ++fallos;
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(fallos.load(), 0);
    ASSERT_NO_FATAL_FAILURE(comparar("al final"));
}

// One unit of work that writes thousands of patients (a bulk load) keeps no lock per patient
// past its statements.
TEST_P(PacientesActuales, OneUnitOfWorkWritesThousandsOfPatients) {
    run("INSERT INTO historia_clinica (nombre, usuario, es_solo_paciente, estado, "
        "fecha_registro) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
        "i < 25000) SELECT 'Paciente ' || i, 'dra', 1, 'activo', '2024-01-01 10:00:00' FROM n");
    EXPECT_EQ(actuales().size(), 25000u);
    ASSERT_NO_FATAL_FAILURE(comparar("carga"));
}

// A database of the earlier version: rows, no table of current rows, no triggers. Its next
// first connection fills the table in the schema's unit of work.
TEST_P(PacientesActuales, ADatabaseWrittenBeforeTheTableGetsItFilled) {
    store().crear_paciente({{"nombre", "Ana"}, {"usuario", "dra"}});
    sin_tabla_de_actuales();
    for (int i = 0; i < 30; ++i) {
        run("INSERT INTO historia_clinica (nombre, usuario, es_solo_paciente, estado, "
            "fecha_registro) VALUES (?, ?, 0, 'activo', ?)",
            {"Paciente " + std::to_string(i % 7), i % 2 ? "dra" : "drb",
             "2024-0" + std::to_string(1 + i % 3) + "-01 10:00:00"});
    }
    Database::olvidar_esquemas();
    ASSERT_NO_FATAL_FAILURE(comparar("primera conexión"));
    EXPECT_EQ(actuales().size(), 15u); // Ana, and 7 names for each of two doctors
    // The triggers are back too.
    store().crear_consulta({{"nombre", "Paciente 0"}, {"usuario", "drc"}});
    ASSERT_NO_FATAL_FAILURE(comparar("después"));
}

// A database of the version whose table named only each patient's row: its next first
// connection rebuilds the table with the listed fields, and its triggers with it.
TEST_P(PacientesActuales, ATableWithoutTheListedFieldsIsRebuilt) {
    store().crear_paciente({{"nombre", "Ana"}, {"usuario", "dra"}, {"nro_id", "20111222"}});
    sin_tabla_de_actuales();
    run("CREATE TABLE pacientes_actuales (usuario TEXT NOT NULL, nombre TEXT NOT NULL, "
        "registro_id INTEGER NOT NULL, PRIMARY KEY (usuario, nombre))");
    run("INSERT INTO pacientes_actuales (usuario, nombre, registro_id) SELECT usuario, nombre, "
        "id FROM historia_clinica");
    store().crear_paciente({{"nombre", "Beto"}, {"usuario", "drb"}, {"email", "b@correo.example"}});
    Database::olvidar_esquemas();
    ASSERT_NO_FATAL_FAILURE(comparar("primera conexión"));
    ASSERT_EQ(actuales().size(), 2u);
    EXPECT_EQ(actuales()[0]["nro_id"], "20111222");
    EXPECT_TRUE(store().actualizar_paciente("Ana", "dra",
                                            {{"nombre", "Ana"}, {"contacto", "11 4444"}}, "dra"));
    ASSERT_NO_FATAL_FAILURE(comparar("después"));
}

OSTREVIA_STORE_BACKENDS(PacientesActuales);

} // namespace
} // namespace ostrevia

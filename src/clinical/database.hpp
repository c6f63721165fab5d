#pragma once
// The clinical records store: each clinic's consultations and patient cards (`historia_clinica`),
// appointments (`turnos`) and download audit (`auditoria_descargas`), in the clinic's SQLite file
// or PostgreSQL database. Every operation is one unit of work on the database that
// `get_connection` selects; errors (DbError, IntegrityError, MissingFieldError) reach the caller
// after the rollback. Safe to use from many threads: the object holds only paths.

#include <array>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/db_backend.hpp"

namespace ostrevia {

struct Config;

// A record handed to a create or edit operation lacks a key it needs.
class MissingFieldError : public std::invalid_argument {
  public:
    explicit MissingFieldError(const std::string &field)
        : std::invalid_argument("Campo requerido faltante: " + field), field_(field) {}
    const std::string &field() const { return field_; }

  private:
    std::string field_;
};

// A patient's personal fields besides `nombre`, and a consultation's clinical fields, as the
// `historia_clinica` table stores them.
inline constexpr std::array<const char *, 11> kCamposPersonales = {
    "fecha_nac",         "sexo",         "nro_id",      "contacto",     "email",    "direccion",
    "contacto_familiar", "num_afiliado", "obra_social", "nacionalidad", "profesion"};
inline constexpr std::array<const char *, 11> kCamposClinicos = {"motivo",
                                                                 "historia_actual",
                                                                 "antecedentes_personales",
                                                                 "antecedentes_familiares",
                                                                 "revision_sistemas",
                                                                 "exploracion_fisica",
                                                                 "estudios_complementarios",
                                                                 "resultados_pruebas",
                                                                 "diagnostico",
                                                                 "plan_tratamiento",
                                                                 "evolucion"};

// Shown wherever a computer that is none of the registered servers of a clinic on PostgreSQL
// would need the clinic's records: it received no credentials, and a local file would be another
// database altogether.
inline constexpr const char *kSinServidor =
    "Esta computadora no está registrada como servidor de la clínica. Abra Ostrevia con la "
    "dirección del servidor de la clínica.";

// Thrown instead of opening a local file for such a session (see Database::falta_servidor).
class SinServidorError : public db_backend::DbError {
  public:
    SinServidorError() : db_backend::DbError(kSinServidor) {}
};

class Database {
  public:
    using Connection = db_backend::CompatConnection;
    using Cursor = db_backend::CompatCursor;
    using Params = db_backend::Params;

    // `default_path`: the SQLite file used outside requests; `data_dir`: the installation's data
    // directory, whose folder `data` holds the clinics' files. Touches no database.
    Database(std::string default_path, std::string data_dir);
    explicit Database(const Config &config);

    // Whether the request served on this thread signed in to a clinic whose records are in
    // PostgreSQL without receiving its credentials (the session's `requiere_servidor` without a
    // `db_url`): its calls that would choose the clinic's database throw SinServidorError.
    static bool falta_servidor();

    // ---- tenancy and schema -------------------------------------------------------------

    // Runs `work` as one unit of work on the clinic database chosen for this call: an explicit
    // connection string; else, without a clinic id, the request session's `db_url`; else the
    // SQLite file of the given clinic, of the signed-in user's clinic, or the default file. The
    // three tables exist before `work` runs, and `work` starts a fresh transaction (it may call
    // `begin_immediate()` first), or none with Lock::none (a `work` of a single statement).
    // Empty texts count as not given.
    template <typename F>
    auto get_connection(const std::optional<std::string> &clinica_id,
                        const std::optional<std::string> &dsn, F &&work,
                        db_backend::Lock lock = db_backend::Lock::deferred) const
        -> std::invoke_result_t<F, Connection &> {
        using R = std::invoke_result_t<F, Connection &>;
        if constexpr (std::is_void_v<R>) {
            run_connection(clinica_id, dsn, std::forward<F>(work), lock);
        } else {
            std::optional<R> out;
            run_connection(
                clinica_id, dsn, [&](Connection &c) { out.emplace(work(c)); }, lock);
            return std::move(*out);
        }
    }
    template <typename F> auto get_connection(F &&work) const {
        return get_connection(std::nullopt, std::nullopt, std::forward<F>(work));
    }

    // Creates the tables, adds missing columns and creates the indexes on the database that
    // `get_connection()` selects now.
    void init_db() const;

    // The SQLite file of a clinic: `data/tenant_<id reduced to letters, digits, _ and ->.db`.
    std::string clinic_file(std::string_view clinica_id) const;
    // Whether `clinica_id` is 1 to 64 ASCII letters, digits, "_" and "-": such an id names its
    // clinic file unchanged, and no other id names the same file (not even where file names
    // ignore case, as long as ids differing in case are not made, or Unicode forms). Other ids
    // are refused at sign-in and clinic switch.
    static bool clinic_id_is_plain(std::string_view clinica_id);
    const std::string &default_path() const { return default_path_; }

    // Whether the cursor's connection is PostgreSQL.
    static bool _es_postgres(const Cursor &cursor) {
        return cursor.backend() == db_backend::Backend::postgresql;
    }
    // Runs the insert and gives the new row's id (RETURNING id).
    static std::optional<long long> _insert_and_get_id(Cursor &cursor, const std::string &statement,
                                                       const Params &params);
    // " AND <alias>.usuario = ?" with the username, or nothing for an administrator.
    static std::pair<std::string, Params> _scope_filter(const std::string &alias,
                                                        const std::optional<std::string> &usuario,
                                                        bool is_admin);
    // Adds, in order, the listed (name, definition) columns the table lacks.
    static void _ensure_columns(Cursor &cursor, const std::string &table_name,
                                const std::vector<std::pair<std::string, std::string>> &columns);

    // ---- patients and consultations (historia_clinica) ----------------------------------
    // Lists are JSON arrays of row objects; a single row is a JSON object, or null when absent.

    // `limite`: at most that many patients, the first in name order (a page's first rows).
    nlohmann::ordered_json
    get_all_pacientes(const std::optional<std::string> &usuario = std::nullopt,
                      bool is_admin = false, const std::string &estado = "activo",
                      std::optional<std::size_t> limite = std::nullopt) const;
    // The same patients with only `nombre`, `nro_id`, `contacto`, `email` and `ultima_consulta`
    // (the fields the search matches and the lists show), all read from the covering index.
    nlohmann::ordered_json listar_pacientes_breve(const std::optional<std::string> &usuario,
                                                  bool is_admin,
                                                  const std::string &estado = "activo") const;
    // The fields of those rows, in their order.
    static const std::vector<std::string> &campos_pacientes_breve();
    // Whether `search_pacientes` tells capitals from small letters on the database that
    // `get_connection()` selects now (PostgreSQL) or ignores the case of A to Z (SQLite).
    // Decided from the configuration and the session; opens no connection.
    bool busqueda_distingue_mayusculas() const;
    nlohmann::ordered_json
    search_pacientes(const std::string &busqueda,
                     const std::optional<std::string> &usuario = std::nullopt,
                     bool is_admin = false, const std::string &estado = "activo") const;
    nlohmann::ordered_json
    get_paciente_info(const std::string &nombre,
                      const std::optional<std::string> &usuario = std::nullopt) const;
    nlohmann::ordered_json
    get_consultas_paciente(const std::string &nombre,
                           const std::optional<std::string> &usuario = std::nullopt) const;
    nlohmann::ordered_json get_consultas_completas_paciente(
        const std::string &nombre, const std::optional<std::string> &usuario = std::nullopt) const;
    long long crear_paciente(const nlohmann::ordered_json &datos) const;
    // Marks every row of the doctor's patient "exportado" (archived), in one unit of work. False
    // when the doctor has no such patient (nothing changes then).
    bool archivar_paciente(const std::string &nombre, const std::string &usuario) const;
    bool actualizar_paciente(const std::string &nombre_actual, const std::string &usuario,
                             const nlohmann::ordered_json &datos) const;
    struct PacienteEliminado {
        bool eliminado = false; // any historia_clinica row was deleted
        long long filas = 0;    // historia_clinica rows deleted
        long long turnos = 0;   // appointments deleted
    };
    PacienteEliminado eliminar_paciente(const std::string &nombre,
                                        const std::string &usuario) const;
    nlohmann::ordered_json get_consulta_by_id(long long consulta_id) const;
    long long crear_consulta(const nlohmann::ordered_json &datos) const;
    bool actualizar_consulta(long long consulta_id, const nlohmann::ordered_json &datos) const;
    bool eliminar_consulta(long long consulta_id) const;
    bool actualizar_estudios(long long consulta_id, const std::string &estudios_path) const;

    // Adds one stored file name to, or removes one from, the consultation's `estudios_path`,
    // reading and writing the stored list in one locked step so that concurrent uploads and
    // deletions never lose an entry. Gives the new list, or nothing when the row does not exist.
    std::optional<std::string> agregar_estudio(long long consulta_id,
                                               const std::string &archivo) const;
    std::optional<std::string> quitar_estudio(long long consulta_id,
                                              const std::string &archivo) const;

    // ---- appointments (turnos) and download audit ---------------------------------------

    long long crear_turno(const nlohmann::ordered_json &datos) const;
    nlohmann::ordered_json get_turnos(const std::optional<std::string> &fecha_desde = std::nullopt,
                                      const std::optional<std::string> &fecha_hasta = std::nullopt,
                                      const std::optional<std::string> &estado = std::nullopt,
                                      const std::optional<std::string> &medico = std::nullopt,
                                      const std::optional<std::string> &clinica_id = std::nullopt,
                                      const std::optional<std::string> &dsn = std::nullopt,
                                      std::optional<std::size_t> limite = std::nullopt) const;
    nlohmann::ordered_json get_turno_by_id(long long turno_id) const;
    bool actualizar_turno(long long turno_id, const nlohmann::ordered_json &datos) const;
    bool cambiar_estado_turno(long long turno_id, const std::string &nuevo_estado) const;
    bool eliminar_turno(long long turno_id) const;
    nlohmann::ordered_json get_turnos_dia(const std::string &fecha) const;
    // What the waiting-room feed needs of a day, in one unit of work: the day's latest
    // "confirmado" appointment (by hour, then id) followed by its first five "pendiente" ones
    // (by hour, then id), every column as get_turnos gives it; `medico` empty or absent means
    // every doctor. The database (clinic id, DSN) is chosen as for get_turnos.
    nlohmann::ordered_json
    get_turnos_estado(const std::string &fecha,
                      const std::optional<std::string> &medico = std::nullopt,
                      const std::optional<std::string> &clinica_id = std::nullopt,
                      const std::optional<std::string> &dsn = std::nullopt) const;
    bool verificar_disponibilidad(const std::string &fecha, const std::string &hora,
                                  const std::optional<std::string> &medico = std::nullopt,
                                  long long excluir_turno_id = 0) const;

    // Booking in one step: the availability test of `verificar_disponibilidad` (for the record's
    // `medico`, empty meaning any doctor) and the creation or edit run under one lock, so two
    // simultaneous bookings of one slot cannot both succeed. `reservar_turno` gives the new id,
    // or nothing when the slot is taken.
    std::optional<long long> reservar_turno(const nlohmann::ordered_json &datos) const;
    enum class Reprogramacion { actualizado, ocupado, inexistente };
    Reprogramacion reprogramar_turno(long long turno_id, const nlohmann::ordered_json &datos) const;

    // Records when a reminder link of the appointment was opened (`momento`, YYYY-MM-DD
    // HH:MM:SS) in its `recordatorio_enviado`; true when the appointment exists.
    bool registrar_recordatorio(long long turno_id, const std::string &momento) const;

    bool registrar_descarga(const std::string &username, long long paciente_id,
                            const std::string &tipo_documento) const;
    nlohmann::ordered_json get_auditoria_descargas(long long limit = 100) const;

  private:
    void run_connection(const std::optional<std::string> &clinica_id,
                        const std::optional<std::string> &dsn,
                        const std::function<void(Connection &)> &work, db_backend::Lock lock) const;

    std::string default_path_;
    std::string data_folder_;
};

// The shared clinical store of the installed configuration; touches no database when made.
// Made again (the old one kept valid) when a configuration with another data folder is installed.
Database &db();

} // namespace ostrevia

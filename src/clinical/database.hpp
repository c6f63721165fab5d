#pragma once
// The clinical records store: each clinic's consultations and patient cards (`historia_clinica`)
// with their versions (`historia_clinica_versiones`), appointments (`turnos`), download audit
// (`auditoria_descargas`) and record access log (`auditoria_accesos`), in the clinic's SQLite file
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
    // tables exist before `work` runs, and `work` starts a fresh transaction (it may call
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
    // The folder of the clinics' SQLite files.
    const std::string &data_folder() const { return data_folder_; }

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

    // Every operation below that changes or deletes `historia_clinica` rows first copies each row
    // as it was into `historia_clinica_versiones`, in the same unit of work (a change that fails
    // leaves no version), with `autor` as who made the change: the signed-in user the routes
    // pass, or, when empty, the row's owning doctor.

    // Marks every row of the doctor's patient "exportado" (archived), in one unit of work. False
    // when the doctor has no such patient (nothing changes then).
    bool archivar_paciente(const std::string &nombre, const std::string &usuario,
                           const std::string &autor = {}) const;
    bool actualizar_paciente(const std::string &nombre_actual, const std::string &usuario,
                             const nlohmann::ordered_json &datos,
                             const std::string &autor = {}) const;
    struct PacienteEliminado {
        bool eliminado = false; // any historia_clinica row was deleted
        long long filas = 0;    // historia_clinica rows deleted
        long long turnos = 0;   // appointments deleted
    };
    PacienteEliminado eliminar_paciente(const std::string &nombre, const std::string &usuario,
                                        const std::string &autor = {}) const;
    nlohmann::ordered_json get_consulta_by_id(long long consulta_id) const;
    long long crear_consulta(const nlohmann::ordered_json &datos) const;
    bool actualizar_consulta(long long consulta_id, const nlohmann::ordered_json &datos,
                             const std::string &autor = {}) const;
    // The row's last content stays in the versions ("eliminacion") and can be restored.
    bool eliminar_consulta(long long consulta_id, const std::string &autor = {}) const;
    bool actualizar_estudios(long long consulta_id, const std::string &estudios_path,
                             const std::string &autor = {}) const;

    // Adds one stored file name to, or removes one from, the consultation's `estudios_path`,
    // reading and writing the stored list in one locked step so that concurrent uploads and
    // deletions never lose an entry. Gives the new list, or nothing when the row does not exist.
    std::optional<std::string> agregar_estudio(long long consulta_id, const std::string &archivo,
                                               const std::string &autor = {}) const;
    std::optional<std::string> quitar_estudio(long long consulta_id, const std::string &archivo,
                                              const std::string &autor = {}) const;

    // ---- versions, deleted rows and their restore (historia_clinica_versiones) -----------

    // The versions of one row, newest first: `version`, `accion`, `usuario`, `fecha` and
    // `cambios`, the fields ({`campo`, `antes`, `despues`}, texts) that differ between the row as
    // that version kept it and the next version, or the current row for the newest.
    nlohmann::ordered_json get_versiones(long long registro_id) const;
    // A row (null when it does not exist), and into `versiones` its versions as get_versiones
    // gives them, in one unit of work.
    nlohmann::ordered_json get_consulta_con_versiones(long long consulta_id,
                                                      nlohmann::ordered_json &versiones) const;
    // The changes of the doctor's patient's personal data (`nombre` and the personal-data
    // fields), newest first, one entry per change however many rows it rewrote: `usuario`,
    // `fecha`, `accion` and `cambios` as above, read on the patient's latest row of that change.
    nlohmann::ordered_json get_historial_paciente(const std::string &nombre,
                                                  const std::string &usuario) const;
    // Deleted rows not restored, newest deletion first, at most `limite`: the version row's `id`,
    // `registro_id`, `paciente`, `fecha_consulta`, `medico`, `es_solo_paciente`,
    // `eliminado_por` and `fecha_eliminacion`; never the row's clinical texts.
    nlohmann::ordered_json listar_eliminados(long long limite = 500) const;
    struct Restauracion {
        enum class Estado { restaurado, inexistente, ya_restaurado, nombre_ocupado };
        Estado estado = Estado::inexistente;
        long long nuevo_id = 0;
        std::string paciente;      // the row's patient name
        std::string medico;        // its owning doctor
        std::string estudios_path; // its study files, as the row kept them
    };
    // Brings a deleted row back from its "eliminacion" version (`version_id`) under a new id, and
    // records the restore as a "restauracion" version of the deleted id, in one unit of work.
    // Refused (`nombre_ocupado`, nothing written) when the doctor's patient of that name is now
    // someone else: a different identity document or date of birth, or a name that came to the
    // patient's present rows only after the deletion.
    Restauracion restaurar_registro(long long version_id, const std::string &autor) const;

    // ---- access log (auditoria_accesos) ---------------------------------------------------

    // One read of a record by `usuario`: `accion` (what was read), the patient and the owning
    // doctor, the row when there is one; the local time now. The row goes into the database the
    // current request selects, written by the process's one access-log writer thread: the call
    // does not wait for the disk. Failures of that write are printed, never thrown.
    void registrar_acceso(const std::string &usuario, const std::string &accion,
                          const std::string &paciente_nombre, const std::string &medico,
                          std::optional<long long> registro_id = std::nullopt) const;
    // Waits until every access handed to registrar_acceso so far is written.
    void esperar_accesos() const;
    // Filters of the access log; empty texts set no filter. `desde` and `hasta` are days
    // (YYYY-MM-DD), both included.
    struct FiltroAccesos {
        std::string usuario;
        std::string paciente;
        std::string desde;
        std::string hasta;
    };
    // The accesses that pass the filters (every one recorded before the call), newest first:
    // `fecha`, `usuario`, `accion`, `paciente_nombre`, `medico`, `registro_id`; `limite` rows from
    // `desde_fila` (all without a limit).
    nlohmann::ordered_json listar_accesos(const FiltroAccesos &filtro,
                                          std::optional<long long> limite = std::nullopt,
                                          long long desde_fila = 0) const;
    // The latest accesses to the doctor's patient's record, by anyone, newest first, as written
    // so far (it does not wait for the writer).
    nlohmann::ordered_json accesos_paciente(const std::string &nombre, const std::string &medico,
                                            long long limite = 20) const;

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

    // ---- letterhead, doctors' professional data and issued documents ----------------------
    // The clinic's own settings that every computer of the clinic sees: the letterhead
    // (`membrete`, one row), its logos kept by SHA-256 digest (`logos`, never replaced, so a
    // document issued earlier keeps its logo), each doctor's printed data (`datos_profesionales`,
    // by username) and the documents issued from consultations (`documentos_emitidos`).

    // The letterhead's texts (`nombre_impreso`, `direccion`, `localidad`, `telefono`, `email`)
    // and `logo_digest` (null without a logo); null when it was never set.
    nlohmann::ordered_json get_membrete() const;
    // Writes the letterhead's texts; `logo` (its bytes and content type, already checked) becomes
    // the logo, kept under its digest; `quitar_logo` removes it from the letterhead (the stored
    // logo stays for the documents that name it). One unit of work.
    struct Logo {
        std::string bytes;
        std::string tipo; // "image/png" or "image/jpeg"
    };
    void guardar_membrete(const nlohmann::ordered_json &datos, const std::optional<Logo> &logo,
                          bool quitar_logo, const std::string &autor) const;
    // A stored logo by its digest.
    std::optional<Logo> get_logo(const std::string &digest) const;

    // A doctor's `nombre_impreso`, `especialidad` and `matriculas`; null when never set.
    nlohmann::ordered_json get_datos_profesionales(const std::string &usuario) const;
    void guardar_datos_profesionales(const std::string &usuario,
                                     const nlohmann::ordered_json &datos,
                                     const std::string &autor) const;

    // Stores an issued document (`consulta_id`, `paciente_nombre`, `tipo`, `usuario` and the
    // fields it was issued with) together with a snapshot of the letterhead's texts and logo
    // digest and of the issuing doctor's printed data, read in the same unit of work, and the
    // local time. The letterhead's and the doctor's printed names are `nombre_clinica` and
    // `nombre_medico` of `datos` where those name nobody. Gives the stored row as get_documento
    // does.
    // `verificar`, when given, runs in the same unit of work with the stored row and its logo:
    // what it throws undoes the issue.
    using VerificarDocumento =
        std::function<void(const nlohmann::ordered_json &, const std::optional<Logo> &)>;
    nlohmann::ordered_json emitir_documento(const nlohmann::ordered_json &datos,
                                            const VerificarDocumento &verificar = {}) const;
    // One document (null when missing): its columns, with `membrete` and `profesional` as
    // objects and `anulado` as a boolean.
    nlohmann::ordered_json get_documento(long long documento_id) const;
    // A consultation's documents, newest first, as get_documento gives them.
    nlohmann::ordered_json listar_documentos(long long consulta_id) const;
    // Marks a document void (its row stays); false when it does not exist.
    bool anular_documento(long long documento_id, const std::string &autor) const;

    // The SQLite file that get_connection() selects now, or nothing when it selects PostgreSQL.
    std::optional<std::string> sqlite_file_now() const;

  private:
    // The database a call selects: a connection string, or a SQLite file (`clinica`: a clinic's
    // file rather than the default one).
    struct Destino {
        std::optional<std::string> dsn;
        std::optional<std::string> path;
        bool clinica = false;
    };
    Destino elegir_destino(const std::optional<std::string> &clinica_id,
                           const std::optional<std::string> &dsn) const;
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

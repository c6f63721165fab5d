#pragma once
// The clinical records store: each clinic's consultations and patient cards (`historia_clinica`)
// with their versions (`historia_clinica_versiones`), appointments (`turnos`), download audit
// (`auditoria_descargas`), record access log (`auditoria_accesos`) and imports (`importaciones`,
// with the rows each wrote in `importacion_filas`), in the clinic's SQLite file
// or PostgreSQL database. Every operation is one unit of work on the database that
// `get_connection` selects; errors (DbError, IntegrityError, MissingFieldError) reach the caller
// after the rollback. Safe to use from many threads: the object holds only paths.

#include <array>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/clinic_context.hpp"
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

// The message of an appointment change refused because the row changed since the desk read it.
inline constexpr const char *kTurnoModificado =
    "El turno fue modificado por otra persona. Revise los datos y vuelva a intentar.";

// An appointment change carried the `version` the desk read, and the row has another one now:
// nothing was stored.
class TurnoModificadoError : public std::runtime_error {
  public:
    TurnoModificadoError() : std::runtime_error(kTurnoModificado) {}
};

// Thrown instead of opening a local file for such a clinic (Registros::accesibles false).
class SinServidorError : public db_backend::DbError {
  public:
    SinServidorError() : db_backend::DbError(kSinServidor) {}
};

class Database {
  public:
    using Connection = db_backend::CompatConnection;
    using Cursor = db_backend::CompatCursor;
    using Params = db_backend::Params;

    // The store of the SQLite file `default_path`; `data_dir`: the installation's data directory,
    // whose folder `data` holds the clinics' files. Touches no database.
    Database(std::string default_path, std::string data_dir);
    // The installation's own records outside any clinic (start-up, the backup service's names):
    // POSTGRES_DSN when the configured backend is PostgreSQL, else DATABASE_PATH.
    explicit Database(const Config &config);
    // The store of one clinic's records, where `registros` says they live.
    explicit Database(Registros registros, std::string data_dir = {});

    // Where this store's records live.
    const Registros &registros() const { return registros_; }

    // ---- tenancy and schema -------------------------------------------------------------

    // Runs `work` as one unit of work on this store's database: its PostgreSQL database, or its
    // SQLite file (made, with its folder, when missing). Throws SinServidorError when the records
    // are not accessible from this computer. The tables exist before `work` runs, and `work`
    // starts a fresh transaction (it may call `begin_immediate()` first), or none with
    // Lock::none (a `work` of a single statement). Keep::yes keeps a SQLite connection open for
    // the next call that asks for it (a polled read).
    template <typename F>
    auto get_connection(F &&work, db_backend::Lock lock = db_backend::Lock::deferred,
                        db_backend::Keep keep = db_backend::Keep::no) const
        -> std::invoke_result_t<F, Connection &> {
        using R = std::invoke_result_t<F, Connection &>;
        if constexpr (std::is_void_v<R>) {
            run_connection(std::forward<F>(work), lock, keep);
        } else {
            std::optional<R> out;
            run_connection([&](Connection &c) { out.emplace(work(c)); }, lock, keep);
            return std::move(*out);
        }
    }

    // Creates the tables, adds missing columns and creates the indexes on the database that
    // `get_connection()` selects now.
    void init_db() const;
    // Forgets which databases this process brought up to date, so that each is checked again at
    // its next connection (after a restore put an older file in place).
    static void olvidar_esquemas();
    // Brings the SQLite file at `path` (created when missing) to this version's schema, as a
    // clinic database's first connection does, whatever the configured backend and the request
    // (a restore's private copy, or a reference schema to compare a backup with). Throws DbError.
    static void preparar_archivo(const std::string &path);
    // The triggers that preparar_archivo drops and makes again in a SQLite file whose table of
    // current rows has the columns `columnas_actuales` (empty: the file lacks that table): an
    // earlier version's triggers of these names give way to this version's, whatever they were.
    static std::vector<std::string>
    disparadores_rehechos(const std::vector<std::string> &columnas_actuales);

    // The SQLite file of a clinic: `data/tenant_<id reduced to letters, digits, _ and ->.db` in
    // the data directory `data_dir` (of this store's, for the member).
    static std::string clinic_file(const std::string &data_dir, std::string_view clinica_id);
    std::string clinic_file(std::string_view clinica_id) const;
    // Whether `clinica_id` is 1 to 64 ASCII letters, digits, "_" and "-": such an id names its
    // clinic file unchanged, and no other id names the same file (not even where file names
    // ignore case, as long as ids differing in case are not made, or Unicode forms). Other ids
    // are refused at sign-in and clinic switch.
    static bool clinic_id_is_plain(std::string_view clinica_id);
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
    // Whether `search_pacientes` tells capitals from small letters on this store's database
    // (PostgreSQL) or ignores the case of A to Z (SQLite). Opens no connection.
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
    // What the doctor's patient page shows, read in one unit of work: an object with `paciente`,
    // the patient's latest row (null, and the rest empty, when the doctor has no such patient),
    // `consultas`, the consultation list (`id`, `fecha_registro`, `diagnostico`, `motivo`),
    // `historial`, the personal-data changes as get_historial_paciente gives them, and
    // `accesos`, the last `accesos` accesses as accesos_paciente gives them.
    nlohmann::ordered_json get_pagina_paciente(const std::string &nombre,
                                               const std::string &usuario, long long accesos) const;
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

    // Every change of an appointment (edit, move, state, absence) adds one to its `version`.
    // The changing operations take the `version` the caller read: when given and the row has
    // another, they throw TurnoModificadoError and store nothing; without it they change the row
    // whatever its version.
    long long crear_turno(const nlohmann::ordered_json &datos) const;
    nlohmann::ordered_json get_turnos(const std::optional<std::string> &fecha_desde = std::nullopt,
                                      const std::optional<std::string> &fecha_hasta = std::nullopt,
                                      const std::optional<std::string> &estado = std::nullopt,
                                      const std::optional<std::string> &medico = std::nullopt,
                                      std::optional<std::size_t> limite = std::nullopt) const;
    nlohmann::ordered_json get_turno_by_id(long long turno_id) const;
    // An edit that moves the appointment to another day clears its `recordatorio_enviado`.
    bool actualizar_turno(long long turno_id, const nlohmann::ordered_json &datos,
                          std::optional<long long> version = std::nullopt) const;
    bool cambiar_estado_turno(long long turno_id, const std::string &nuevo_estado,
                              std::optional<long long> version = std::nullopt) const;
    bool eliminar_turno(long long turno_id, std::optional<long long> version = std::nullopt) const;
    nlohmann::ordered_json get_turnos_dia(const std::string &fecha) const;
    // Which columns of an appointment get_turnos_estado reads: every one, or only those the
    // waiting-room screen of a device shows (id, fecha, hora, estado, paciente_nombre, medico,
    // updated_at), for the feed that anyone holding the device's token may read.
    enum class ColumnasEstado { todas, pantalla };
    // What the waiting-room feed needs of a day, in one unit of work: the day's latest
    // "confirmado" appointment (by hour, then id) followed by its first five "pendiente" ones
    // (by hour, then id), with the columns asked for as get_turnos gives them; `medico` empty or
    // absent means every doctor. A SQLite file's connection is kept for the next poll.
    nlohmann::ordered_json
    get_turnos_estado(const std::string &fecha,
                      const std::optional<std::string> &medico = std::nullopt,
                      ColumnasEstado columnas = ColumnasEstado::todas) const;
    bool verificar_disponibilidad(const std::string &fecha, const std::string &hora,
                                  const std::optional<std::string> &medico = std::nullopt,
                                  long long excluir_turno_id = 0) const;

    // Booking in one step: the availability test of `verificar_disponibilidad` (for the record's
    // `medico`, empty meaning any doctor) and the creation or edit run under one lock, so two
    // simultaneous bookings of one slot cannot both succeed. `reservar_turno` gives the new id,
    // or nothing when the slot is taken.
    std::optional<long long> reservar_turno(const nlohmann::ordered_json &datos) const;
    enum class Reprogramacion { actualizado, ocupado, inexistente };
    Reprogramacion reprogramar_turno(long long turno_id, const nlohmann::ordered_json &datos,
                                     std::optional<long long> version = std::nullopt) const;

    // ---- series of appointments ---------------------------------------------------------

    // Books every record of `visitas` (each with its `serie_id`) with the one-step test of
    // reservar_turno, in one unit of work: all of them, or none when one slot is taken (or two
    // visits take the same slot). `ocupada` is then the index of the first such visit.
    struct ReservaSerie {
        std::vector<long long> ids;
        std::optional<std::size_t> ocupada;
    };
    ReservaSerie reservar_serie(const std::vector<nlohmann::ordered_json> &visitas) const;
    // The appointment and the later visits of its series still "pendiente" (by day and hour),
    // the appointment first; only the appointment when it belongs to no series; empty when it
    // does not exist.
    nlohmann::ordered_json turnos_siguientes_de_serie(long long turno_id) const;
    // Cancels the appointment and the later pending visits of its series, in one unit of work;
    // gives how many, or nothing when the appointment does not exist.
    std::optional<long long> cancelar_serie(long long turno_id,
                                            std::optional<long long> version = std::nullopt) const;
    // Moves each appointment of `movimientos` ({`id`, `version`, `fecha`, `hora`}, the version as
    // read) to its day and hour, all or none, in one unit of work: the slots are tested for the
    // appointment's doctor leaving the moved appointments out. Throws TurnoModificadoError when
    // one of them changed; `ocupado` names the index of the first taken slot.
    struct MovimientoSerie {
        bool existe = true;
        std::optional<std::size_t> ocupado;
    };
    MovimientoSerie mover_turnos(const nlohmann::ordered_json &movimientos) const;

    // ---- missed visits ------------------------------------------------------------------

    // Marks a pending appointment of a day before `hoy` as missed (`ausente_at` = `momento`,
    // `ausente_por` = `usuario`), or, with `deshacer`, clears the mark. `estado` stays.
    enum class Ausencia { hecha, inexistente, no_pasado, no_pendiente };
    Ausencia marcar_ausente(long long turno_id, bool deshacer, const std::string &usuario,
                            const std::string &momento, const std::string &hoy,
                            std::optional<long long> version = std::nullopt) const;
    // Whose missed visits to count: by document number when one is given, else by the name;
    // either narrowed to one doctor's appointments when `medico` is given.
    struct PacienteAusencias {
        std::string dni;
        std::string nombre;
        std::string medico;
    };
    // How many appointments of each patient from `desde` (YYYY-MM-DD) on are marked missed, in
    // one unit of work.
    std::vector<long long> contar_ausencias(const std::vector<PacienteAusencias> &pacientes,
                                            const std::string &desde) const;
    // The same for the last twelve months (from this day of last year, local clock).
    std::vector<long long>
    ausencias_del_ultimo_anio(const std::vector<PacienteAusencias> &pacientes) const;

    // Records when a reminder link of the appointment was opened (`momento`, YYYY-MM-DD
    // HH:MM:SS) in its `recordatorio_enviado`; true when the appointment exists.
    bool registrar_recordatorio(long long turno_id, const std::string &momento) const;

    bool registrar_descarga(const std::string &username, long long paciente_id,
                            const std::string &tipo_documento) const;
    nlohmann::ordered_json get_auditoria_descargas(long long limit = 100) const;

    // ---- imports (importaciones, importacion_filas) ---------------------------------------

    // An import's columns, as a record keyed by column name (`datos` any JSON, stored as text).
    void crear_importacion(const nlohmann::ordered_json &registro) const;
    // The import's record with `datos` read back as JSON; null when there is none.
    nlohmann::ordered_json get_importacion(const std::string &id) const;
    // Sets the columns `cambios` names among estado, archivo, datos, total, procesadas, creados,
    // actualizados, omitidos, rechazados, trabajo_id, mensaje and deshecha (others are ignored),
    // and `actualizada` to now.
    void actualizar_importacion(const std::string &id, const nlohmann::ordered_json &cambios) const;
    // Moves the import from "vista_previa" to "en_curso"; false when it was not in preview (two
    // confirmations never both start it).
    bool tomar_importacion(const std::string &id) const;
    // Deletes the imports never confirmed (estado "vista_previa") created before `antes`
    // (YYYY-MM-DD HH:MM:SS) and gives their stored file names.
    std::vector<std::string> eliminar_importaciones_vencidas(const std::string &antes) const;

    // The latest row of each of the doctor's patients (of every doctor, with `usuario`, when none
    // is given), archived ones too, by doctor and name: `id`, `usuario`, `nombre` and the
    // personal fields.
    nlohmann::ordered_json pacientes_del_medico(const std::optional<std::string> &usuario) const;

    // How far an import got: the counts stored with each batch.
    struct AvanceImportacion {
        long long procesadas = 0, creados = 0, actualizados = 0, omitidos = 0, rechazados = 0;
    };
    struct FilaPaciente {
        long long linea = 0;
        bool crear = true;                        // false: the patient `nombre_actual` gets `datos`
        std::string nombre_actual;                // for an update
        std::map<std::string, std::string> datos; // `nombre`, `usuario` and the personal fields
        std::string fecha_alta;                   // YYYY-MM-DD, or empty: registered now
    };
    // One batch of an import, in one unit of work: the patients created (registered at their
    // `fecha_alta` when given) and updated (versioned as actualizar_paciente keeps them, by
    // `autor`), each row written recorded in importacion_filas, and `avance` stored as the
    // import's counts. An import cut short thus leaves whole batches and says how far it got.
    void escribir_lote_pacientes(const std::string &importacion_id, const std::string &autor,
                                 const std::vector<FilaPaciente> &filas,
                                 const AvanceImportacion &avance) const;
    struct FilaTurno {
        long long linea = 0;
        std::map<std::string, std::string> datos; // as reservar_turno takes it
    };
    // One batch of appointments, in one unit of work: each booked with reservar_turno's check
    // (a taken slot leaves the row out), each booked row recorded. Gives, per row, whether it
    // was booked; `avance` is stored after adding the batch's bookings and refusals to it.
    std::vector<bool> escribir_lote_turnos(const std::string &importacion_id,
                                           const std::vector<FilaTurno> &filas,
                                           AvanceImportacion &avance) const;
    // After an import's last batch: on PostgreSQL, fresh planner statistics for the table it
    // filled ("historia_clinica" or "turnos"), so that the doctor's lists do not wait for the
    // server's own analysis to stop planning for the table as it was before thousands of rows.
    // Nothing on SQLite, whose plans follow the indexes.
    void tras_importacion(const std::string &tabla) const;
    struct Deshecho {
        long long pacientes = 0, pacientes_conservados = 0, turnos = 0, turnos_conservados = 0;
    };
    // Removes what the import created, in one unit of work, as long as nobody touched it since:
    // a patient whose only row is the imported one, never changed (it has no version), is
    // deleted with its version kept ("eliminacion", by `autor`); an appointment still as booked
    // is deleted. What was touched stays and is counted. The import is marked undone.
    Deshecho deshacer_importacion(const std::string &importacion_id,
                                  const std::string &autor) const;
    // The doctor's patients registered between `desde` and `hasta` (days, both included) by
    // their first row, counting an imported patient at the day of its mapped "fecha de alta"
    // and leaving out one imported without it: imports are not new patients of their month.
    long long contar_pacientes_nuevos(const std::string &usuario, const std::string &desde,
                                      const std::string &hasta) const;

    // ---- statistics -------------------------------------------------------------------------
    // The counts behind the statistics pages, each a GROUP BY of the database (no row is read
    // into the program), all in one unit of work. `desde` and `hasta` are days (YYYY-MM-DD, both
    // included); `anterior_desde` begins the previous period, which ends the day before `desde`;
    // `medico`, when given, narrows every count to that doctor's appointments and patients.
    struct PeriodoEstadisticas {
        std::string desde;
        std::string hasta;
        std::string anterior_desde;
        std::optional<std::string> medico;
    };
    // An object of arrays of rows:
    // - `turnos`: `fecha` and, for the appointments of that day in the two periods, how many
    //   are `pendiente`, `confirmado`, `atendido`, `cancelado` and `ausente` (a missed visit that
    //   was not cancelled, counted there only);
    // - `ocupacion`: `fecha`, `hora` (as stored) and `reservados`: the period's appointments
    //   that were not cancelled; `medicos_con_turnos`: the doctors (`medico`) of those;
    // - `consultas`: `mes` (YYYY-MM), `medico`, `cantidad` (only counts above zero):
    //   consultations (rows that are not a patient's card alone) of the period;
    // - `nuevos`: `mes`, `actual` (1 in the period, 0 in the previous one), `cantidad`: patients
    //   whose first row falls in the two periods, as contar_pacientes_nuevos counts them;
    // - `obras_sociales`: `obra_social` (as written, null when none) and `pacientes`: active
    //   patients by the insurer of their latest row.
    nlohmann::ordered_json estadisticas(const PeriodoEstadisticas &periodo) const;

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
    // Puts `logo` (kept under its own digest) in the letterhead in place of the logo `digest`,
    // when the letterhead still names that one; the logo replaced stays for the documents that
    // name it, and the letterhead's texts, author and date are kept. Gives whether it replaced.
    // One unit of work.
    bool reemplazar_logo_membrete(const std::string &digest, const Logo &logo) const;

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

    // This store's SQLite file, or nothing when its records are in PostgreSQL.
    std::optional<std::string> sqlite_file() const;

  private:
    void run_connection(const std::function<void(Connection &)> &work, db_backend::Lock lock,
                        db_backend::Keep keep) const;

    Registros registros_;
    std::string data_folder_;
};

// How the pages show a count of missed visits: "3 ausencias en el último año", "1 ausencia en el
// último año"; empty for none.
std::string texto_ausencias(long long cantidad);

} // namespace ostrevia

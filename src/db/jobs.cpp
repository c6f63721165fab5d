/*
 * Runs long jobs, at most one per group at a time, and keeps their progress readable while they
 * run and after they end. Live jobs sit in memory in running_, guarded by the runner's mutex_,
 * while a JSON snapshot of each goes to a SQLite file. Both ways of starting register the job
 * under the lock, save it as running and pass it to correr, which calls the work, settles the
 * final state, saves again and only then drops the job from running_ and wakes the waiters.
 * Readers look in memory first and then in the file. Locks nest in one order: the runners' map, a
 * runner, a job.
 */
#include "db/jobs.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "db/db_backend.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace ostrevia::jobs {

using json = nlohmann::ordered_json;

namespace {

// Opens the file anew for each call, so job threads and readers never share a connection.
template <typename F> auto on_record(const std::string &path, F &&work) {
    return db_backend::with_driver(db_backend::open_sqlite(path), std::forward<F>(work));
}

// The record is an aid: a failure to write it is printed and the job goes on.
template <typename F> void quietly(const char *what, F &&work) {
    try {
        work();
    } catch (const std::exception &e) {
        std::cout << "Error " << what
                  << " el registro de trabajos: " << util::escape_control(e.what()) << std::endl;
    }
}

std::mutex g_runners_mutex;
// Allocated and never deleted, so no Runner destructor waits at process exit and detached job
// threads keep a valid runner.
std::map<std::string, std::unique_ptr<Runner>> &runners() {
    static auto *made = new std::map<std::string, std::unique_ptr<Runner>>();
    return *made;
}

} // namespace

// Steps are matched by name and updated in place, so they keep the order of their first report:
// ("copia", 3, 10) and then ("copia", 4, 10) leave one step at 4 of 10.
void Trabajo::paso(const std::string &nombre, long long hechos, long long total) {
    const std::lock_guard lock(mutex_);
    for (auto &p : pasos_) {
        if (p.nombre == nombre) {
            p.hechos = hechos;
            p.total = total;
            return;
        }
    }
    pasos_.push_back({nombre, hechos, total});
}

void Trabajo::mensaje(const std::string &texto) {
    const std::lock_guard lock(mutex_);
    mensajes_.push_back(texto);
}

void Trabajo::resultado(const std::string &categoria, const std::string &texto, bool al_principio) {
    const std::lock_guard lock(mutex_);
    // Texts put in front come out in reverse order of their calls: A and then B gives B, A.
    resultado_.emplace(al_principio ? resultado_.begin() : resultado_.end(), categoria, texto);
}

// Copies everything under the job's lock, so a reader gets one consistent moment while the work
// goes on reporting. guardar takes its columns from the keys id, inicio and estado, and stores the
// whole object as datos.
json Trabajo::vista() const {
    const std::lock_guard lock(mutex_);
    json pasos = json::array();
    for (const auto &p : pasos_) {
        pasos.push_back({{"nombre", p.nombre},
                         {"hechos", p.hechos},
                         {"total", p.total < 0 ? json(nullptr) : json(p.total)}});
    }
    json resultado = json::array();
    for (const auto &[categoria, texto] : resultado_)
        resultado.push_back({{"categoria", categoria}, {"texto", texto}});
    return {{"id", id_},
            {"tipo", tipo_},
            {"iniciado_por", usuario_},
            {"estado", estado_},
            {"inicio", inicio_},
            {"fin", fin_.empty() ? json(nullptr) : json(fin_)},
            {"pasos", std::move(pasos)},
            {"mensajes", mensajes_},
            {"resultado", std::move(resultado)}};
}

Runner::Runner(std::string path) : path_(std::move(path)) {
    quietly("preparando", [&] {
        on_record(path_, [](db_backend::CompatConnection &c) {
            c.execute("CREATE TABLE IF NOT EXISTS trabajos (id TEXT PRIMARY KEY, inicio TEXT NOT "
                      "NULL, estado TEXT NOT NULL, datos TEXT NOT NULL)");
            // Whatever was running when the last program ended was cut short.
            for (const auto &row :
                 c.execute("SELECT id, datos FROM trabajos WHERE estado = ?", {EN_CURSO})
                     .fetchall()) {
                // With exceptions turned off, unreadable text gives a value that is not an object.
                // It is replaced by an empty one, so a damaged row is still marked and does not
                // stop the loop.
                json datos = json::parse(row["datos"].as_text(), nullptr, false);
                if (!datos.is_object())
                    datos = json::object();
                datos["estado"] = INTERRUMPIDO;
                // If the key is missing, operator[] creates a null, which push_back turns into an
                // array.
                datos["mensajes"].push_back("El programa se cerró antes de que terminara.");
                c.execute("UPDATE trabajos SET estado = ?, datos = ? WHERE id = ?",
                          {INTERRUMPIDO, datos.dump(), row["id"].as_text()});
            }
        });
    });
}

// Job threads are detached and use this object until correr has erased their job, hence the long
// limit.
Runner::~Runner() {
    detener(std::chrono::hours(1));
}

// The caller must hold mutex_. An empty grupo matches whatever is running, so a start with an
// empty group gives way to a job of any group.
std::shared_ptr<Trabajo> Runner::running_of(const std::string &grupo) const {
    for (const auto &[id, t] : running_) {
        if (grupo.empty() || t->grupo_ == grupo)
            return t;
    }
    return nullptr;
}

// Only fills in the job; the caller puts it in running_. The fields are set without the job's lock
// because no other thread can reach it yet.
std::shared_ptr<Trabajo> Runner::registrar(const std::string &tipo, const std::string &grupo,
                                           const std::string &usuario) {
    auto t = std::make_shared<Trabajo>();
    // 9 bytes are 72 bits, which makes 12 characters of 6 bits with no padding.
    t->id_ = util::base64url_encode(util::random_bytes(9));
    t->tipo_ = tipo;
    t->grupo_ = grupo;
    t->usuario_ = usuario;
    t->inicio_ = util::local_timestamp();
    return t;
}

void Runner::guardar(const Trabajo &t) const {
    // The snapshot is taken first, so the job's lock is not held during the file write.
    const json datos = t.vista();
    quietly("escribiendo", [&] {
        on_record(path_, [&](db_backend::CompatConnection &c) {
            // Called at the start and at the end of a job; the second write replaces the row with
            // the same id.
            c.execute("INSERT OR REPLACE INTO trabajos (id, inicio, estado, datos) VALUES (?, ?, "
                      "?, ?)",
                      {datos["id"].get<std::string>(), datos["inicio"].get<std::string>(),
                       datos["estado"].get<std::string>(), datos.dump()});
            // The running ones and the last kKept that ended.
            c.execute("DELETE FROM trabajos WHERE estado <> ? AND id NOT IN (SELECT id FROM "
                      "trabajos WHERE estado <> ? ORDER BY inicio DESC, rowid DESC LIMIT ?)",
                      {EN_CURSO, EN_CURSO, static_cast<long long>(kKept)});
        });
    });
}

void Runner::correr(const std::shared_ptr<Trabajo> &t, const Trabajo_fn &work) {
    std::string estado;
    try {
        estado = work(*t);
    } catch (const std::exception &e) {
        estado = FALLIDO;
        t->mensaje(std::string("Error: ") + e.what());
    }
    // A requested stop overrides every state but TERMINADO: work that returns CON_AVISOS or throws
    // after the request ends INTERRUMPIDO, while work that still finished keeps TERMINADO.
    if (t->detener() && estado != TERMINADO)
        estado = INTERRUMPIDO;
    {
        // State and end time change together, so vista never shows one without the other.
        const std::lock_guard lock(t->mutex_);
        t->estado_ = estado;
        t->fin_ = util::local_timestamp();
    }
    // Must come before the erase: whoever no longer finds the job in running_ reads the file next,
    // and would otherwise still see it there as running.
    guardar(*t);
    // Notified under the lock: once it is released this thread touches nothing of the runner,
    // which the destructor may then end.
    const std::lock_guard lock(mutex_);
    running_.erase(t->id_);
    ended_.notify_all();
}

Runner::Inicio Runner::iniciar(const std::string &tipo, const std::string &grupo,
                               const std::string &usuario, Trabajo_fn work) {
    std::shared_ptr<Trabajo> t;
    {
        // The check and the insertion share one lock, so two simultaneous starts of a group cannot
        // both pass.
        const std::lock_guard lock(mutex_);
        if (auto other = running_of(grupo))
            return {other->id_, false};
        t = registrar(tipo, grupo, usuario);
        // The work is still called, but with its flag already set.
        if (stopping_)
            t->pedir_detencion();
        running_[t->id_] = t;
    }
    // Written before the thread starts; otherwise this running row could overwrite the final one.
    guardar(*t);
    // Detached: the runner follows its jobs through running_, and waits on that.
    std::thread([this, t, work = std::move(work)] { correr(t, work); }).detach();
    return {t->id_, true};
}

Runner::Inicio Runner::ejecutar(const std::string &tipo, const std::string &grupo,
                                const std::string &usuario, Trabajo_fn work) {
    std::shared_ptr<Trabajo> t;
    {
        std::unique_lock lock(mutex_);
        if (auto other = running_of(grupo)) {
            // Waits for this id, not for the group, so a later job of the same group does not
            // prolong the wait. The work passed in is not run.
            const std::string id = other->id_;
            ended_.wait(lock, [&] { return running_.count(id) == 0; });
            return {id, false};
        }
        t = registrar(tipo, grupo, usuario);
        if (stopping_)
            t->pedir_detencion();
        running_[t->id_] = t;
    }
    guardar(*t);
    // Runs without mutex_, so the work may query the runner. It must not call ejecutar for its own
    // group, as it would wait for itself.
    correr(t, work);
    return {t->id_, true};
}

std::optional<json> Runner::consultar(const std::string &id) const {
    {
        const std::lock_guard lock(mutex_);
        const auto it = running_.find(id);
        if (it != running_.end())
            return it->second->vista();
    }
    std::optional<json> out;
    quietly("leyendo", [&] {
        on_record(path_, [&](db_backend::CompatConnection &c) {
            const auto row = c.execute("SELECT datos FROM trabajos WHERE id = ?", {id}).fetchone();
            if (row) {
                json datos = json::parse((*row)["datos"].as_text(), nullptr, false);
                if (datos.is_object())
                    out = std::move(datos);
            }
        });
    });
    return out;
}

std::vector<json> Runner::recientes() const {
    std::vector<json> out;
    std::vector<std::string> running_ids;
    {
        const std::lock_guard lock(mutex_);
        for (const auto &[id, t] : running_) {
            out.push_back(t->vista());
            running_ids.push_back(id);
        }
    }
    quietly("leyendo", [&] {
        on_record(path_, [&](db_backend::CompatConnection &c) {
            for (const auto &row :
                 c.execute("SELECT id, datos FROM trabajos ORDER BY inicio DESC, rowid DESC")
                     .fetchall()) {
                const std::string id = row["id"].as_text();
                // Running jobs have a row too. Skipping the ids already listed keeps each job
                // single, even if it ended between the two reads.
                if (std::find(running_ids.begin(), running_ids.end(), id) != running_ids.end())
                    continue;
                json datos = json::parse(row["datos"].as_text(), nullptr, false);
                if (datos.is_object())
                    out.push_back(std::move(datos));
            }
        });
    });
    return out;
}

std::optional<std::string> Runner::en_curso(const std::string &grupo) const {
    const std::lock_guard lock(mutex_);
    if (auto t = running_of(grupo))
        return t->id_;
    return std::nullopt;
}

// An unknown id counts as ended and gives true at once.
bool Runner::esperar(const std::string &id, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [&] { return running_.count(id) == 0; });
}

bool Runner::detener(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Set under the same lock that guards registration, and never cleared: a job is either in
    // running_ for the loop below or sees the flag when it registers.
    stopping_ = true;
    for (auto &[id, t] : running_)
        t->pedir_detencion();
    return ended_.wait_for(lock, limit, [&] { return running_.empty(); });
}

Runner &runner_for(const std::string &data_dir) {
    // Different spellings of a folder share one runner: from /srv, both "datos" and "./x/../datos"
    // give /srv/datos.
    const std::string key = std::filesystem::absolute(data_dir).lexically_normal().string();
    const std::lock_guard lock(g_runners_mutex);
    auto &made = runners();
    auto it = made.find(key);
    // Built under the lock so that each key gets a single Runner; the constructor marks running
    // rows as interrupted, and a second one would do that to live jobs.
    if (it == made.end()) {
        it = made.emplace(key, std::make_unique<Runner>(
                                   (std::filesystem::path(key) / ".trabajos.db").string()))
                 .first;
    }
    return *it->second;
}

bool detener_todos(std::chrono::milliseconds limit) {
    // The pointers are copied so that the map is not locked during the waits; they stay valid
    // because runners are never removed.
    std::vector<Runner *> all;
    {
        const std::lock_guard lock(g_runners_mutex);
        for (auto &[key, r] : runners())
            all.push_back(r.get());
    }
    // One deadline for all: with a limit of 5 s, if the first runner takes 3 s the next has 2 s.
    // Once it has passed, the others are still asked to stop, with a wait of 0.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool stopped = true;
    for (auto *r : all) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // detener stands before && so that it is called even after an earlier runner failed to
        // stop.
        stopped = r->detener(std::max(left, std::chrono::milliseconds(0))) && stopped;
    }
    return stopped;
}

// Holds the map's lock while en_curso takes the runner's, so code that holds a runner's mutex_
// must not call runner_for.
bool hay_en_curso() {
    const std::lock_guard lock(g_runners_mutex);
    for (auto &[key, r] : runners()) {
        if (r->en_curso())
            return true;
    }
    return false;
}

} // namespace ostrevia::jobs

#pragma once
// The job runner: the one place for long work (backups, restores, cloud uploads, imports). A job
// has an id, a kind, who started it, its steps with the units done and the total where known,
// its messages, its result texts and its end. Its state is one of the words below, the same for
// every kind. The last 20 jobs are kept in a small SQLite file of the data folder, so that a job
// cut short by the end of the program shows "interrumpido" at the next start.
//
// Jobs of one group exclude each other: a start while one of the group runs gives the running
// one instead. Every operation is safe from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostrevia::jobs {

inline constexpr const char *EN_CURSO = "en_curso";
inline constexpr const char *TERMINADO = "terminado";
inline constexpr const char *CON_AVISOS = "con_avisos";
inline constexpr const char *FALLIDO = "fallido";
inline constexpr const char *INTERRUMPIDO = "interrumpido";

// How many finished jobs the record keeps.
inline constexpr int kKept = 20;

struct Paso {
    std::string nombre;
    long long hechos = 0;
    long long total = -1; // -1 while unknown
};

// What the work of one job reports, and whether it should stop. A default-made Trabajo belongs
// to no runner: it records nothing and is stopped only through detener().
class Trabajo {
  public:
    Trabajo() = default;
    Trabajo(const Trabajo &) = delete;
    Trabajo &operator=(const Trabajo &) = delete;

    // Sets the step `nombre` (added at the end when new).
    void paso(const std::string &nombre, long long hechos, long long total);
    void mensaje(const std::string &texto);
    // A text of the end, with its category ("success", "warning", "danger", "info"): the same
    // texts the form posts flash.
    void resultado(const std::string &categoria, const std::string &texto,
                   bool al_principio = false);
    // True once a stop was asked for (the program ends).
    bool detener() const { return stop_.load(); }
    void pedir_detencion() { stop_ = true; }
    // The flag itself, for work that polls a std::atomic<bool>.
    const std::atomic<bool> &bandera() const { return stop_; }

    // The job as the JSON endpoints give it.
    nlohmann::ordered_json vista() const;

  private:
    friend class Runner;
    mutable std::mutex mutex_;
    std::string id_, tipo_, grupo_, usuario_, estado_ = EN_CURSO, inicio_, fin_;
    std::vector<Paso> pasos_;
    std::vector<std::string> mensajes_;
    std::vector<std::pair<std::string, std::string>> resultado_;
    std::atomic<bool> stop_{false};
};

// The work of a job: gives its final state (TERMINADO, CON_AVISOS or FALLIDO). An exception
// ends the job FALLIDO with its text; a stop that the work obeyed ends it INTERRUMPIDO.
using Trabajo_fn = std::function<std::string(Trabajo &)>;

class Runner {
  public:
    // `path`: the SQLite file of the record. Jobs it holds as running were cut short by the end
    // of the program that ran them: they become INTERRUMPIDO.
    explicit Runner(std::string path);
    // Asks the running jobs to stop and waits for them.
    ~Runner();
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    struct Inicio {
        std::string id;
        bool nuevo = false; // false: a job of the group was running, `id` is that one
    };
    // Starts `work` on a thread of its own, unless a job of `grupo` runs.
    Inicio iniciar(const std::string &tipo, const std::string &grupo, const std::string &usuario,
                   Trabajo_fn work);
    // Runs `work` on the calling thread and returns when it ended; when a job of `grupo` runs,
    // waits for that one to end instead and gives its id.
    Inicio ejecutar(const std::string &tipo, const std::string &grupo, const std::string &usuario,
                    Trabajo_fn work);

    // A job, running or among the last kept; nothing for an unknown id.
    std::optional<nlohmann::ordered_json> consultar(const std::string &id) const;
    // The running jobs and then the last kept ones, newest first.
    std::vector<nlohmann::ordered_json> recientes() const;
    // The id of the running job of `grupo` (any group when empty).
    std::optional<std::string> en_curso(const std::string &grupo = "") const;
    // Waits at most `limit` for the job `id` to end; true when it has ended.
    bool esperar(const std::string &id, std::chrono::milliseconds limit) const;

    // Asks every running job to stop and waits for them to end (at most `limit`); new starts
    // are refused from then on (they end INTERRUMPIDO at once). True when none runs any more.
    bool detener(std::chrono::milliseconds limit = std::chrono::seconds(5));

  private:
    std::shared_ptr<Trabajo> registrar(const std::string &tipo, const std::string &grupo,
                                       const std::string &usuario);
    void correr(const std::shared_ptr<Trabajo> &t, const Trabajo_fn &work);
    void guardar(const Trabajo &t) const;
    std::shared_ptr<Trabajo> running_of(const std::string &grupo) const;

    std::string path_;
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    std::map<std::string, std::shared_ptr<Trabajo>> running_;
    bool stopping_ = false;
};

// The runner of the data folder `data_dir` (its record `.trabajos.db` there); made on first use
// and kept for the whole process, whatever configuration is installed meanwhile.
Runner &runner_for(const std::string &data_dir);
// Asks the jobs of every runner of the process to stop and waits for them (at most `limit`).
// For the end of the program.
bool detener_todos(std::chrono::milliseconds limit = std::chrono::seconds(5));
// True while a job of any runner of the process runs (the window asks before closing).
bool hay_en_curso();

} // namespace ostrevia::jobs

// Clinical store: the access log of the record (`auditoria_accesos`). Each read of a record is
// one row, written by one writer thread off the page's path; the administration lists them by
// user, patient and day, and the patient page shows the latest accesses to the patient's record.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "clinical/database.hpp"
#include "clinical/database_internal.hpp"

namespace ostrevia {

using namespace database_detail;

namespace {

// One read waiting to be written, with the store of the clinic it belongs to.
struct Acceso {
    Database base;
    std::string usuario, accion, paciente_nombre, medico;
    std::optional<long long> registro_id;
    std::string fecha;

    bool misma_base(const Acceso &o) const { return base.registros() == o.base.registros(); }
};

// Every page that shows a record writes one access row. Written on the page's own thread, each
// row cost the page a commit and, on SQLite, the checkpoint of the last connection's close:
// about 20 ms on this machine's disk, more than the page itself. The pages hand their rows to
// this one writer instead, which writes whatever has gathered in one unit of work per database
// and commits as every clinical write does. A row waits in memory only while the rows of the next
// pages gather (kReunir) and the writer writes them; readers of the log wait for the rows handed
// over before them, and the writer stops gathering for them.
class EscritorAccesos {
    static constexpr std::chrono::milliseconds kReunir{25};

  public:
    static EscritorAccesos &instancia() {
        static EscritorAccesos escritor;
        return escritor;
    }

    void agregar(Acceso acceso) {
        {
            const std::lock_guard lock(mutex_);
            cola_.push_back(std::move(acceso));
            ++entregados_;
            if (!hilo_.joinable())
                hilo_ = std::thread([this] { escribir(); });
        }
        hay_trabajo_.notify_one();
    }

    // Until every row handed over so far is written (or failed). The writer stops gathering.
    void esperar() {
        std::unique_lock lock(mutex_);
        const unsigned long long hasta = entregados_;
        ++esperando_;
        hay_trabajo_.notify_one();
        escritos_cv_.wait(lock, [&] { return escritos_ >= hasta; });
        --esperando_;
    }

    ~EscritorAccesos() {
        {
            const std::lock_guard lock(mutex_);
            fin_ = true;
        }
        hay_trabajo_.notify_one();
        if (hilo_.joinable())
            hilo_.join();
    }

  private:
    void escribir() {
        std::unique_lock lock(mutex_);
        for (;;) {
            hay_trabajo_.wait(lock, [&] { return fin_ || !cola_.empty(); });
            if (cola_.empty())
                return; // fin_, and nothing left
            // The reads of the next few pages gather for a moment: one commit for all of them
            // instead of one per page, whose disk sync competed with the pages themselves.
            hay_trabajo_.wait_for(lock, kReunir, [&] { return fin_ || esperando_ > 0; });
            std::deque<Acceso> lote;
            lote.swap(cola_);
            lock.unlock();
            while (!lote.empty()) {
                std::size_t n = 1;
                while (n < lote.size() && lote[n].misma_base(lote[0]))
                    ++n;
                guardar(lote, n);
                lote.erase(lote.begin(), lote.begin() + static_cast<std::ptrdiff_t>(n));
            }
            lock.lock();
            escritos_cv_.notify_all();
        }
    }

    // The first `n` rows of `lote`, all of one database, in one unit of work.
    void guardar(const std::deque<Acceso> &lote, std::size_t n) {
        const Acceso &primero = lote[0];
        try {
            // A clinic folder that is gone (a data folder removed) is not made again for a log.
            const auto archivo = primero.base.sqlite_file();
            std::error_code ec;
            if (archivo &&
                !std::filesystem::is_directory(std::filesystem::path(*archivo).parent_path(), ec)) {
                throw std::runtime_error("la carpeta de datos ya no existe");
            }
            auto insertar = [&](Database::Connection &c) {
                for (std::size_t i = 0; i < n; ++i) {
                    const Acceso &a = lote[i];
                    c.execute("INSERT INTO auditoria_accesos (usuario, accion, paciente_nombre, "
                              "medico, registro_id, fecha) VALUES (?, ?, ?, ?, ?, ?)",
                              {a.usuario, a.accion, a.paciente_nombre, a.medico,
                               Value(a.registro_id), a.fecha});
                }
            };
            if (archivo) {
                guardar_en_archivo(primero.base, *archivo, insertar);
            } else {
                primero.base.get_connection(insertar);
            }
        } catch (const std::exception &e) {
            std::cout << util::escape_control(std::string("Error al registrar accesos: ") +
                                              e.what())
                      << std::endl;
        }
        const std::lock_guard lock(mutex_);
        escritos_ += n;
    }

    // A SQLite file keeps one connection of this writer open between its rows. Besides sparing
    // the opening, it keeps the pages' own connections from being the file's last one: the last
    // connection to close copies SQLite's log into the file and waits for the disk, and a page
    // must not pay that. The log is then copied at its automatic checkpoints instead.
    template <typename F>
    void guardar_en_archivo(const Database &base, const std::string &archivo, F &&insertar) {
        struct stat st {};
        if (::stat(archivo.c_str(), &st) != 0) {
            // A new file: made and initialised as any first call makes it.
            base.get_connection(insertar);
            return;
        }
        auto it = abiertas_.find(archivo);
        if (it != abiertas_.end() &&
            (it->second.dispositivo != st.st_dev || it->second.inodo != st.st_ino)) {
            abiertas_.erase(it); // the file was replaced: its new one gets a new connection
            it = abiertas_.end();
        }
        if (it == abiertas_.end()) {
            // Files that are gone keep nothing open; a few dozen files at most stay open.
            for (auto k = abiertas_.begin(); k != abiertas_.end();) {
                struct stat otro {};
                k = ::stat(k->first.c_str(), &otro) != 0 ? abiertas_.erase(k) : std::next(k);
            }
            if (abiertas_.size() >= 32)
                abiertas_.clear();
            base.get_connection(insertar); // also makes sure of the tables, once
            abiertas_.emplace(archivo, Abierta{std::make_unique<Database::Connection>(
                                                   db_backend::open_sqlite(archivo)),
                                               st.st_dev, st.st_ino});
            return;
        }
        Database::Connection &c = *it->second.conexion;
        try {
            c.begin_immediate();
            insertar(c);
            c.commit();
        } catch (...) {
            try {
                c.rollback();
            } catch (...) {
            }
            abiertas_.erase(archivo);
            throw;
        }
    }

    struct Abierta {
        std::unique_ptr<Database::Connection> conexion;
        dev_t dispositivo;
        ino_t inodo;
    };
    std::map<std::string, Abierta> abiertas_; // only the writer thread uses it

    std::mutex mutex_;
    std::condition_variable hay_trabajo_;
    std::condition_variable escritos_cv_;
    std::deque<Acceso> cola_;
    unsigned long long entregados_ = 0;
    unsigned long long escritos_ = 0;
    int esperando_ = 0; // readers waiting for the rows handed over before them
    bool fin_ = false;
    std::thread hilo_;
};

} // namespace

void Database::registrar_acceso(const std::string &usuario, const std::string &accion,
                                const std::string &paciente_nombre, const std::string &medico,
                                std::optional<long long> registro_id) const {
    Acceso acceso{*this, usuario, accion, paciente_nombre, medico, registro_id, now_local()};
    EscritorAccesos::instancia().agregar(std::move(acceso));
}

void Database::esperar_accesos() const {
    EscritorAccesos::instancia().esperar();
}

namespace {

const char *const kColumnas = "fecha, usuario, accion, paciente_nombre, medico, registro_id";

} // namespace

Json Database::listar_accesos(const FiltroAccesos &filtro, std::optional<long long> limite,
                              long long desde_fila) const {
    esperar_accesos();
    // Each filter is an equality or a range on an indexed column whose index is ordered by date:
    // a page of the newest rows reads only what it shows.
    std::string sql = std::string("SELECT ") + kColumnas + " FROM auditoria_accesos WHERE 1 = 1";
    Params params;
    if (!filtro.usuario.empty()) {
        sql += " AND usuario = ?";
        params.emplace_back(filtro.usuario);
    }
    if (!filtro.paciente.empty()) {
        sql += " AND paciente_nombre = ?";
        params.emplace_back(filtro.paciente);
    }
    if (!filtro.desde.empty()) {
        sql += " AND fecha >= ?";
        params.emplace_back(filtro.desde + " 00:00:00");
    }
    if (!filtro.hasta.empty()) {
        sql += " AND fecha <= ?";
        params.emplace_back(filtro.hasta + " 23:59:59");
    }
    sql += " ORDER BY fecha DESC, id DESC";
    if (limite) {
        sql += " LIMIT ? OFFSET ?";
        params.emplace_back(*limite);
        params.emplace_back(desde_fila);
    }
    return get_connection(
        [&](Connection &c) { return rows_json(c.execute(sql, params).fetchall()); },
        db_backend::Lock::none);
}

Json database_detail::accesos_paciente(db_backend::CompatConnection &c, const std::string &nombre,
                                       const std::string &medico, long long limite) {
    return rows_json(c.execute(std::string("SELECT ") + kColumnas +
                                   " FROM auditoria_accesos WHERE medico = ? AND "
                                   "paciente_nombre = ? ORDER BY fecha DESC, id DESC LIMIT ?",
                               {medico, nombre, limite})
                         .fetchall());
}

Json Database::accesos_paciente(const std::string &nombre, const std::string &medico,
                                long long limite) const {
    return get_connection(
        [&](Connection &c) { return database_detail::accesos_paciente(c, nombre, medico, limite); },
        db_backend::Lock::none);
}

} // namespace ostrevia

/*
 * Runs backups and restores as jobs and turns their outcome into texts and a final state. Both
 * entry points pack the service call into a closure and hand it to one helper, which finds the
 * data folder's runner and chooses the thread. The closure reports on the job it is given and
 * returns the state in which that job ends.
 */
#include "backups/backup_jobs.hpp"

#include "backups/backup_service.hpp"

namespace ostrevia::backup_jobs {

// Gives one or two texts and never none: 2 databases with 1 notice give the success text, then the
// warning.
std::vector<std::pair<std::string, std::string>> textos(const BackupRun &run) {
    std::vector<std::pair<std::string, std::string>> out;
    if (run.cantidad != 0) {
        out.emplace_back("success", "Backup completado: " + std::to_string(run.cantidad) +
                                        " base(s) respaldada(s).");
    }
    if (!run.avisos.empty()) {
        std::string text;
        for (std::size_t i = 0; i < run.avisos.size(); ++i)
            text += (i ? "; " : "") + run.avisos[i];
        out.emplace_back("warning", "Avisos durante el backup: " + text);
    }
    if (run.cantidad == 0 && run.avisos.empty())
        out.emplace_back("warning", "No se encontró ninguna base para respaldar.");
    return out;
}

namespace {

jobs::Runner::Inicio start(const Config &config, const std::string &tipo,
                           const std::string &usuario, bool en_este_hilo, jobs::Trabajo_fn work) {
    auto &runner = jobs::runner_for(config.DATA_DIR);
    return en_este_hilo ? runner.ejecutar(tipo, kGrupo, usuario, std::move(work))
                        : runner.iniciar(tipo, kGrupo, usuario, std::move(work));
}

} // namespace

jobs::Runner::Inicio backup(BackupService &service, const Config &config,
                            const std::string &usuario, bool en_este_hilo, BackupRun *resultado,
                            std::string *error) {
    // The two pointers are captured as they are, so on a runner thread what they point to must
    // live until the job ends.
    return start(config, "backup", usuario, en_este_hilo,
                 [&service, resultado, error](jobs::Trabajo &t) -> std::string {
                     BackupRun run;
                     try {
                         run = service.ejecutar_backup_automatico(&t);
                     } catch (const std::exception &e) {
                         if (error)
                             *error = e.what();
                         // The catch only copies the text for the caller; the error itself still
                         // has to reach the runner.
                         throw;
                     }
                     if (resultado)
                         *resultado = run;
                     for (const auto &aviso : run.avisos)
                         t.mensaje(aviso);
                     for (const auto &[categoria, texto] : textos(run))
                         t.resultado(categoria, texto);
                     // 0 saved with notices is a failure; 0 saved without notices, or 3 saved with
                     // 1 notice, ends with warnings; 3 saved without notices ends as finished.
                     if (run.cantidad == 0 && !run.avisos.empty())
                         return jobs::FALLIDO;
                     if (!run.avisos.empty() || run.cantidad == 0)
                         return jobs::CON_AVISOS;
                     return jobs::TERMINADO;
                 });
}

jobs::Runner::Inicio restaurar(BackupService &service, const Config &config,
                               const std::string &filename, const std::string &usuario,
                               bool en_este_hilo) {
    // The name is captured by value because the caller's string may be gone while a runner thread
    // still works.
    return start(config, "restaurar", usuario, en_este_hilo,
                 [&service, filename](jobs::Trabajo &t) -> std::string {
                     t.mensaje("Restaurando " + filename);
                     const Result<void> r = service.restaurar_backup(filename, &t);
                     // A refused restore comes back as a Result and not as an exception, so the
                     // job's state has to be taken from r.ok.
                     t.resultado(r.ok ? "success" : "danger", r.message, true);
                     return r.ok ? jobs::TERMINADO : jobs::FALLIDO;
                 });
}

} // namespace ostrevia::backup_jobs

// The job runner on a real SQLite record: one job of a group at a time, the record of the last
// jobs, and jobs cut short by the end of a program.

#include "db/jobs.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/test_env.hpp"

namespace ostrevia {
namespace {

using json = nlohmann::ordered_json;

// A job's work that waits until the test lets it go (or the job is asked to stop).
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::promise<void> entered;

    jobs::Trabajo_fn work(const std::string &estado) {
        return [this, estado](jobs::Trabajo &t) {
            t.paso("base", 1, 4);
            entered.set_value();
            while (opened.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                if (t.detener())
                    return std::string(jobs::FALLIDO);
            }
            t.paso("base", 4, 4);
            t.resultado("success", "listo");
            return estado;
        };
    }
};

TEST(JobRunner, OneJobOfAGroupAtATimeAndItsViewMovesToTheEnd) {
    testing::TempDir dir;
    jobs::Runner runner(dir.file(".trabajos.db"));
    Gate gate;
    const auto first = runner.iniciar("backup", "copias", "Ana", gate.work(jobs::TERMINADO));
    ASSERT_TRUE(first.nuevo);
    gate.entered.get_future().wait();

    json view = *runner.consultar(first.id);
    EXPECT_EQ(view["estado"], "en_curso");
    EXPECT_EQ(view["tipo"], "backup");
    EXPECT_EQ(view["iniciado_por"], "Ana");
    EXPECT_EQ(view["pasos"], json::parse(R"([{"nombre": "base", "hechos": 1, "total": 4}])"));
    EXPECT_EQ(runner.en_curso("copias"), first.id);

    // The same group: the running job; another group runs beside it.
    const auto second = runner.iniciar("restaurar", "copias", "Beto", gate.work(jobs::TERMINADO));
    EXPECT_EQ(second.id, first.id);
    EXPECT_FALSE(second.nuevo);
    const auto other = runner.ejecutar(
        "importar", "otros", "Beto", [](jobs::Trabajo &) { return std::string(jobs::CON_AVISOS); });
    EXPECT_TRUE(other.nuevo);
    EXPECT_EQ((*runner.consultar(other.id))["estado"], "con_avisos");

    // Run on the calling thread while the group is busy: waits for the running job.
    auto waiting = std::async(std::launch::async, [&] {
        return runner.ejecutar("backup", "copias", "Carla",
                               [](jobs::Trabajo &) { return std::string(jobs::TERMINADO); });
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    gate.open.set_value();
    const auto joined = waiting.get();
    EXPECT_EQ(joined.id, first.id);
    EXPECT_FALSE(joined.nuevo);

    view = *runner.consultar(first.id);
    EXPECT_EQ(view["estado"], "terminado");
    EXPECT_TRUE(view["fin"].is_string());
    EXPECT_EQ(view["pasos"][0]["hechos"], 4);
    EXPECT_EQ(view["resultado"], json::parse(R"([{"categoria": "success", "texto": "listo"}])"));
    EXPECT_FALSE(runner.en_curso());
    EXPECT_FALSE(runner.consultar("no-existe"));
}

TEST(JobRunner, AnErrorFailsTheJobAndAStopInterruptsIt) {
    testing::TempDir dir;
    jobs::Runner runner(dir.file(".trabajos.db"));
    const auto failed =
        runner.ejecutar("backup", "copias", "Ana", [](jobs::Trabajo &) -> std::string {
            throw std::runtime_error("disco lleno");
        });
    json view = *runner.consultar(failed.id);
    EXPECT_EQ(view["estado"], "fallido");
    EXPECT_EQ(view["mensajes"], json::array({"Error: disco lleno"}));

    Gate gate;
    const auto running = runner.iniciar("backup", "copias", "Ana", gate.work(jobs::TERMINADO));
    gate.entered.get_future().wait();
    EXPECT_TRUE(runner.detener(std::chrono::seconds(10)));
    EXPECT_EQ((*runner.consultar(running.id))["estado"], "interrumpido");
    // Once stopping, a new job is asked to stop from its start.
    const auto late = runner.ejecutar("backup", "copias", "Ana", [](jobs::Trabajo &t) {
        return std::string(t.detener() ? jobs::FALLIDO : jobs::TERMINADO);
    });
    EXPECT_EQ((*runner.consultar(late.id))["estado"], "interrumpido");
}

TEST(JobRunner, TheRecordKeepsTheLastJobsAndMarksCutShortOnesInterrupted) {
    testing::TempDir dir;
    const std::string path = dir.file(".trabajos.db");
    std::string cut_short;
    {
        jobs::Runner runner(path);
        for (int i = 0; i < jobs::kKept + 5; ++i) {
            runner.ejecutar("backup", "copias", "Ana",
                            [](jobs::Trabajo &) { return std::string(jobs::TERMINADO); });
        }
        EXPECT_EQ(runner.recientes().size(), static_cast<std::size_t>(jobs::kKept));
        // A job still running when its program ends: the record holds it as running. (Its
        // work is let go at once; the record is what the next program reads.)
        Gate gate;
        cut_short = runner.iniciar("backup", "copias", "Ana", gate.work(jobs::TERMINADO)).id;
        gate.entered.get_future().wait();
        jobs::Runner next_program(path); // reads the record as a program starting now would
        const auto view = next_program.consultar(cut_short);
        ASSERT_TRUE(view);
        EXPECT_EQ((*view)["estado"], "interrumpido");
        EXPECT_EQ((*view)["mensajes"].back(), "El programa se cerró antes de que terminara.");
        gate.open.set_value();
    }
    jobs::Runner later(path);
    const auto all = later.recientes();
    EXPECT_EQ(all.size(), static_cast<std::size_t>(jobs::kKept));
    EXPECT_EQ(all.front()["id"], cut_short);
}

} // namespace
} // namespace ostrevia

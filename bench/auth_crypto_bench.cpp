// The two deliberately slow steps of signing in: the bcrypt hash of a password (cost 12) and
// the backup key derivation (PBKDF2-HMAC-SHA256, 480000 iterations). Prints the time per call
// of each, so that a regression (or a silently lowered cost) shows; there is no target.

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>

#include "accounts/auth.hpp"
#include "core/cloud_backup_crypto.hpp"

namespace {

using namespace ostrevia;

void BM_HashPassword(benchmark::State &state) {
    for (auto _ : state) {
        auto hash =
            AuthService::_hash_password("contraseña de prueba", password_hash::kProductionCost);
        benchmark::DoNotOptimize(hash);
    }
}

void BM_VerifyPassword(benchmark::State &state) {
    const std::string hash =
        AuthService::_hash_password("contraseña de prueba", password_hash::kProductionCost);
    for (auto _ : state) {
        bool ok = AuthService::_verify_password("contraseña de prueba", hash);
        benchmark::DoNotOptimize(ok);
    }
}

void BM_DerivarClave(benchmark::State &state) {
    const std::string salt = cloud_backup_crypto::generar_salt();
    for (auto _ : state) {
        auto key = cloud_backup_crypto::derivar_clave("contraseña de prueba", salt);
        benchmark::DoNotOptimize(key);
    }
}

class PerCallReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            // In milliseconds, the unit each benchmark is registered with.
            if (r.iterations > 0)
                times_ms_[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto &[name, ms] : times_ms_) {
            std::cout << name << ": " << ms << " ms por llamada" << std::endl;
        }
    }

  private:
    std::map<std::string, double> times_ms_;
};

} // namespace

int main(int argc, char **argv) {
    // Each call takes a quarter of a second or so: a few calls give a stable figure.
    using Fn = void (*)(benchmark::State &);
    const std::pair<const char *, Fn> runs[] = {{"_hash_password", BM_HashPassword},
                                                {"_verify_password", BM_VerifyPassword},
                                                {"derivar_clave", BM_DerivarClave}};
    for (const auto &[name, fn] : runs) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(8);
    }
    benchmark::Initialize(&argc, argv);
    PerCallReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

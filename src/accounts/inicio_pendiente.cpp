/*
 * Holds short-lived entries in a map guarded by one mutex, keyed by a random id. There is no
 * timer: saving, reading and counting each sweep out expired entries first, so an expired entry
 * stays in memory until the next such call. The clock and sweep helpers take no lock themselves;
 * the methods that use them already hold it.
 */
#include "accounts/inicio_pendiente.hpp"

#include "util/random.hpp"

namespace ostrevia {

IniciosPendientes::IniciosPendientes(std::int64_t lifetime, std::size_t max_entries, Clock clock)
    : lifetime_(lifetime), max_entries_(max_entries), clock_(std::move(clock)) {}

std::int64_t IniciosPendientes::now() const {
    // An injected clock wins; otherwise the steady clock is used, which changes to the system time
    // do not move.
    if (clock_)
        return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void IniciosPendientes::expire(std::int64_t t) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // With a lifetime of 300, an entry created at 1000 lives at 1299 and goes at 1300.
        if (t - it->second.created >= lifetime_) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

std::string IniciosPendientes::guardar(Pendiente p) {
    const std::string id = util::to_hex(util::random_bytes(16));
    std::lock_guard lock(mutex_);
    const std::int64_t t = now();
    expire(t);
    // Evicting before the insert keeps the size within the limit; with a limit of 0 the new entry
    // is still stored.
    while (!entries_.empty() && entries_.size() >= max_entries_) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.created < oldest->second.created)
                oldest = it;
        }
        entries_.erase(oldest);
    }
    entries_.insert_or_assign(id, Entry{std::move(p), t});
    return id;
}

std::optional<IniciosPendientes::Pendiente> IniciosPendientes::obtener(const std::string &id) {
    std::lock_guard lock(mutex_);
    expire(now());
    const auto it = entries_.find(id);
    if (it == entries_.end())
        return std::nullopt;
    const Pendiente &p = it->second.p;
    return Pendiente{p.email, p.password.copy(), p.desafio.copy()};
}

void IniciosPendientes::descartar(const std::string &id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end())
        return;
    entries_.erase(it);
}

std::size_t IniciosPendientes::size() {
    std::lock_guard lock(mutex_);
    expire(now());
    return entries_.size();
}

IniciosPendientes &inicios_pendientes() {
    static IniciosPendientes store;
    return store;
}

} // namespace ostrevia

#pragma once
// Sign-ins that wait for the code of the second step. The password typed in the first step is
// needed once more when the sign-in completes (the backup key is derived from it and the salt
// that only the successful answer brings), so it is kept here, in this process's memory only,
// tied to a random id that the session carries; never in the page nor in a cookie. An entry
// lives at most five minutes and goes when it is dropped or expires. The password and the
// challenge are held as util::Secret, in the store and in every copy it hands out, so that each
// copy is wiped when its holder goes. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/secret.hpp"

namespace ostrevia {

class IniciosPendientes {
  public:
    struct Pendiente {
        std::string email;
        util::Secret password, desafio;
    };
    using Clock = std::function<std::int64_t()>; // seconds

    explicit IniciosPendientes(std::int64_t lifetime = 300, std::size_t max_entries = 1000,
                               Clock clock = {});
    IniciosPendientes(const IniciosPendientes &) = delete;
    IniciosPendientes &operator=(const IniciosPendientes &) = delete;

    // Keeps a pending sign-in and gives its id; the oldest entry goes when the store is full.
    std::string guardar(Pendiente p);
    // A copy of the entry while it lives (its secrets wiped when the copy goes); nothing once it
    // expired or was dropped.
    std::optional<Pendiente> obtener(const std::string &id);
    // Drops the entry (the sign-in completed, was cancelled or its challenge ended).
    void descartar(const std::string &id);
    std::size_t size();

  private:
    struct Entry {
        Pendiente p;
        std::int64_t created = 0;
    };
    std::int64_t now() const;
    void expire(std::int64_t now);

    std::int64_t lifetime_;
    std::size_t max_entries_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The process's one store, used by the sign-in page.
IniciosPendientes &inicios_pendientes();

} // namespace ostrevia

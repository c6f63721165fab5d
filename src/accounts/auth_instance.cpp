#include "accounts/auth.hpp"
#include "core/password_hash.hpp"
#include "core/shared_instance.hpp"
#include "db/db_backend.hpp"

namespace ostrevia {

AuthService &auth_service() {
    return instance_for_current_config<AuthService>([](const Config &c) {
        // Its own database always: POSTGRES_DSN in PostgreSQL mode, users.db otherwise.
        if (c.uses_postgresql() && c.POSTGRES_DSN.empty())
            throw db_backend::DbError("No se encontró un DSN de PostgreSQL (ni explícito, ni en "
                                      "sesión, ni POSTGRES_DSN).");
        // Always the production cost: no setting lowers it.
        return std::make_unique<AuthService>(c.USERS_DATABASE_PATH,
                                             c.uses_postgresql() ? c.POSTGRES_DSN : "",
                                             password_hash::kProductionCost);
    });
}

} // namespace ostrevia

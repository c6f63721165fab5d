/*
 * Provides the AuthService for the current configuration, built from its users database path and
 * the active backend.
 */
#include "accounts/auth.hpp"
#include "core/shared_instance.hpp"
#include "db/db_backend.hpp"

namespace ostrevia {

AuthService &auth_service() {
    return instance_for_current_config<AuthService>([](const Config &c) {
        return std::make_unique<AuthService>(c.USERS_DATABASE_PATH, db_backend::is_postgresql());
    });
}

} // namespace ostrevia

#include "app/services.hpp"

#include "app/auth.hpp"
#include "app/database.hpp"
#include "app/db_backend/db_backend.hpp"
#include "config.hpp"

namespace ostrevia {

Database& db() {
    static Database instance(current_config());
    return instance;
}

AuthService& auth_service() {
    static AuthService instance(current_config().USERS_DATABASE_PATH, db_backend::is_postgresql());
    return instance;
}

}  // namespace ostrevia

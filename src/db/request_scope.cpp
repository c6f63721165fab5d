/*
 * Keeps one pointer per thread to a caller-owned state, which nested binds save and restore in
 * reverse order.
 */
#include "db/request_scope.hpp"

namespace ostrevia::request_scope {

namespace {
thread_local const State *t_current = nullptr;
}

const State *current() {
    return t_current;
}

Bind::Bind(const State &state) : previous_(t_current) {
    t_current = &state;
}

Bind::~Bind() {
    t_current = previous_;
}

} // namespace ostrevia::request_scope

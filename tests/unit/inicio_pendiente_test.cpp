// Sign-ins waiting for the second step's code: kept five minutes at most, taken once, bounded.

#include <gtest/gtest.h>

#include <atomic>

#include "accounts/inicio_pendiente.hpp"

namespace ostrevia {
namespace {

TEST(IniciosPendientes, LiveFiveMinutesAndGoWhenDropped) {
    std::atomic<std::int64_t> now{1000};
    // The store reads the time through this lambda, so adding to now makes seconds pass without
    // sleeping.
    IniciosPendientes store(300, 100, [&] { return now.load(); });
    const std::string id = store.guardar({"ana@x.test", "clave-1", "desafio-1"});
    const std::string other = store.guardar({"luis@x.test", "clave-2", "desafio-2"});
    EXPECT_EQ(id.size(), 32u);
    EXPECT_NE(id, other);
    // At 1299 the entry is 299 seconds old, one short of the limit of 300, and must still be
    // found.
    now += 299;
    const auto found = store.obtener(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->email, "ana@x.test");
    EXPECT_EQ(found->password, "clave-1");
    EXPECT_EQ(found->desafio, "desafio-1");
    store.descartar(other);
    EXPECT_EQ(store.obtener(other), std::nullopt);
    EXPECT_EQ(store.obtener("no-existe"), std::nullopt);
    // Exactly 300 seconds old already counts as expired.
    now += 1;
    EXPECT_EQ(store.obtener(id), std::nullopt) << "five minutes passed";
    EXPECT_EQ(store.size(), 0u);
}

TEST(IniciosPendientes, TheOldestGoesWhenFull) {
    std::int64_t now = 0;
    // Room for three entries. Only five seconds pass in this test, far below the limit of 300, so
    // an entry can go missing only through lack of room.
    IniciosPendientes store(300, 3, [&] { return now; });
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        // Gives each entry its own time, 1 to 5, so which one is oldest is never a tie: the fourth
        // pushes out ids[0] and the fifth ids[1].
        ++now;
        ids.push_back(store.guardar({"u" + std::to_string(i) + "@x.test", "p", "d"}));
    }
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.obtener(ids[0]), std::nullopt);
    EXPECT_EQ(store.obtener(ids[1]), std::nullopt);
    for (int i = 2; i < 5; ++i)
        EXPECT_TRUE(store.obtener(ids[i])) << i;
}

} // namespace
} // namespace ostrevia

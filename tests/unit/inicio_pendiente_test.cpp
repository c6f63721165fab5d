// Sign-ins waiting for the second step's code: kept five minutes at most, taken once, bounded;
// the password and the challenge wiped in every copy handed out.

#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "accounts/inicio_pendiente.hpp"
#include "util/secret.hpp"

namespace ostrevia {
namespace {

using util::Secret;

IniciosPendientes::Pendiente pendiente(const std::string &email, const std::string &password,
                                       const std::string &desafio) {
    return {email, Secret(password), Secret(desafio)};
}

// Tells the compiler that the memory at `p` may be read and changed here: otherwise it may drop
// the stores of an object whose life ends before they are read, and the probe would see nothing.
void opaque(const void *p) {
    asm volatile("" : : "r"(p) : "memory");
}

// What a holder leaves in its own memory when it goes. Short texts live inside the object (no
// heap block), so the bytes of the storage after the destructor are exactly what it left there.
template <typename T, typename Make> std::string left_behind(Make make) {
    alignas(T) unsigned char storage[sizeof(T)];
    T *held = new (storage) T(make());
    opaque(held);
    held->~T();
    opaque(storage);
    return std::string(reinterpret_cast<const char *>(storage), sizeof storage);
}

bool contains(const std::string &bytes, const std::string &part) {
    return bytes.find(part) != std::string::npos;
}

TEST(IniciosPendientes, LiveFiveMinutesAndGoWhenDropped) {
    std::atomic<std::int64_t> now{1000};
    IniciosPendientes store(300, 100, [&] { return now.load(); });
    const std::string id = store.guardar(pendiente("ana@x.test", "clave-1", "desafio-1"));
    const std::string other = store.guardar(pendiente("luis@x.test", "clave-2", "desafio-2"));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_NE(id, other);
    now += 299;
    const auto found = store.obtener(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->email, "ana@x.test");
    EXPECT_EQ(found->password.str(), "clave-1");
    EXPECT_EQ(found->desafio.str(), "desafio-1");
    store.descartar(other);
    EXPECT_EQ(store.obtener(other), std::nullopt);
    EXPECT_EQ(store.obtener("no-existe"), std::nullopt);
    now += 1;
    EXPECT_EQ(store.obtener(id), std::nullopt) << "five minutes passed";
    EXPECT_EQ(store.size(), 0u);
}

TEST(IniciosPendientes, TheOldestGoesWhenFull) {
    std::int64_t now = 0;
    IniciosPendientes store(300, 3, [&] { return now; });
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ++now;
        ids.push_back(store.guardar(pendiente("u" + std::to_string(i) + "@x.test", "p", "d")));
    }
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.obtener(ids[0]), std::nullopt);
    EXPECT_EQ(store.obtener(ids[1]), std::nullopt);
    for (int i = 2; i < 5; ++i)
        EXPECT_TRUE(store.obtener(ids[i])) << i;
}

// The copy of a pending sign-in that the code step takes is wiped when the step is done with it,
// and so is the store's own entry when it is dropped.
TEST(IniciosPendientes, EveryCopyOfThePasswordIsWipedWhenItGoes) {
    IniciosPendientes store;
    const std::string id = store.guardar(pendiente("ana@x.test", "clave-7", "desafio-7"));
    const std::string left = left_behind<std::optional<IniciosPendientes::Pendiente>>([&] {
        auto copy = store.obtener(id);
        EXPECT_EQ(copy->password.str(), "clave-7");
        return copy;
    });
    EXPECT_FALSE(contains(left, "clave-7"));
    EXPECT_FALSE(contains(left, "desafio-7"));
    EXPECT_TRUE(contains(left, "ana@x.test")) << "the e-mail is no secret: the probe sees bytes";
    store.descartar(id);
    EXPECT_EQ(store.obtener(id), std::nullopt);
}

TEST(Secret, WipesWhatItHeldAndWhatAMoveLeftBehind) {
    EXPECT_FALSE(
        contains(left_behind<Secret>([] { return Secret(std::string("corta-1")); }), "corta-1"));
    // A plain string leaves its text behind: the probe would see it.
    EXPECT_TRUE(
        contains(left_behind<std::string>([] { return std::string("corta-2"); }), "corta-2"));

    std::string source = "corta-3";
    Secret taken(std::move(source));
    EXPECT_EQ(taken.str(), "corta-3");
    EXPECT_FALSE(contains(std::string(source.data(), source.capacity()), "corta-3"))
        << "the text taken in is wiped from its source";

    // A move and a move assignment leave nothing in the holder moved from.
    alignas(Secret) unsigned char storage[sizeof(Secret)];
    Secret *first = new (storage) Secret(std::move(taken));
    Secret moved(std::move(*first));
    opaque(storage);
    EXPECT_FALSE(
        contains(std::string(reinterpret_cast<const char *>(storage), sizeof storage), "corta-3"));
    *first = std::move(moved);
    EXPECT_EQ(first->str(), "corta-3");
    EXPECT_TRUE(moved.empty());
    const Secret copy = first->copy();
    EXPECT_EQ(copy.str(), "corta-3");
    first->~Secret();
    static_assert(!std::is_copy_constructible_v<Secret>);
    static_assert(!std::is_copy_constructible_v<IniciosPendientes::Pendiente>);
}

} // namespace
} // namespace ostrevia

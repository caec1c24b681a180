// 32-bit random numbers: xoshiro128** per thread, seeded from getrandom().
#include "platform/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <ctime>

namespace lumo::plat {
namespace {

struct generator {
    uint32_t s[4] = {};
    bool seeded = false;

    void seed() {
        if (getrandom(s, sizeof(s), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(s))) {
            // Too early in boot for the pool: a weak seed is better than none here.
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            s[0] = static_cast<uint32_t>(ts.tv_nsec);
            s[1] = static_cast<uint32_t>(ts.tv_sec);
            s[2] = static_cast<uint32_t>(gettid());
            s[3] = 0x9E3779B9u;
        }
        if ((s[0] | s[1] | s[2] | s[3]) == 0) {
            s[0] = 1;  // the all-zero state is a fixed point
        }
        seeded = true;
    }

    static uint32_t rotl(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

    uint32_t next() {
        if (!seeded) {
            seed();
        }
        uint32_t result = rotl(s[1] * 5, 7) * 9;
        uint32_t t = s[1] << 9;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 11);
        return result;
    }
};

thread_local generator t_generator;

}  // namespace

uint32_t get_random_u32() {
    return t_generator.next();
}

}  // namespace lumo::plat

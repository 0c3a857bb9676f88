/*
 * Draws uniform indices from one Mersenne Twister, seeded on first use and shared by all threads
 * under a mutex.
 */
#include "base/random.h"

#include <chrono>
#include <mutex>
#include <random>
#include <unistd.h>

namespace base {
namespace {

std::mt19937_64& Generator() {
  static std::mt19937_64 gen([] {
    std::random_device rd;
    uint64_t seed = (uint64_t{rd()} << 32) ^ rd();
    seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= static_cast<uint64_t>(::getpid()) << 17;
    return seed;
  }());
  return gen;
}

std::mutex g_mu;

}  // namespace

uint64_t RandomIndex(uint64_t n) {
  std::lock_guard lock(g_mu);
  // Both bounds are inclusive, hence n - 1; n = 0 would wrap to the full 64-bit range.
  std::uniform_int_distribution<uint64_t> dist(0, n - 1);
  return dist(Generator());
}

}  // namespace base

/*
 * Serves every draw from one mutex-guarded generator shared by the whole process. Int63 drops one
 * bit of a 64-bit step, Int31 keeps the top of an Int63, and RandId spends one Int63 on each group
 * of four bytes. Since Seed and the draws share that state, the values one thread sees depend on
 * what other threads draw in between. Until Seed is called the state comes from seed 1, so the
 * draws repeat from run to run. RandomSeed only returns a value from the kernel; the caller has to
 * pass it to Seed.
 */
#include "util/id.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "util/format.h"
#include "util/text.h"

namespace holvo::util {
namespace {

// xoshiro256**: small, fast and good enough for identifiers. Its state is
// filled from the seed by splitmix64, so every seed (0 included) works.
class Generator {
 public:
  Generator() { seed(1); }

  void seed(std::uint64_t s) {
    std::lock_guard lock(mu_);
    for (auto& word : state_) {
      // s moves on for each word, so the four words differ; four zero words would make next()
      // return 0 forever.
      s += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = s;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }

  std::uint64_t next() {
    std::lock_guard lock(mu_);
    // Taken from the state before it moves on; t is saved here too, because state_[1] is
    // overwritten below.
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::mutex mu_;
  std::uint64_t state_[4];
};

Generator& generator() {
  static Generator g;
  return g;
}

Error readUrandom(unsigned char* buf, std::size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open /dev/urandom: %s", ErrnoText(errno));
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file sets no errno, hence EIO; a real errno is saved before close() can change it.
      int err = got < 0 ? errno : EIO;
      ::close(fd);
      return Errorf("read /dev/urandom: %s", ErrnoText(err));
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return {};
}

}  // namespace

void Seed(std::int64_t seed) { generator().seed(static_cast<std::uint64_t>(seed)); }

// Dropping the lowest bit leaves the sign bit clear.
std::int64_t Int63() { return static_cast<std::int64_t>(generator().next() >> 1); }

std::int32_t Int31() { return static_cast<std::int32_t>(Int63() >> 32); }

std::string RandId(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Shifting 63 bits by 31 leaves 32, enough for four bytes: 0x11223344 is written as
    // "44332211". With n = 5 a second draw is made and only its lowest byte used.
    if (i % 4 == 0) value = static_cast<std::uint32_t>(Int63() >> 31);
    auto byte = static_cast<unsigned char>(value >> (8 * (i % 4)));
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

Result<std::int64_t> RandomSeed() {
  unsigned char buf[8];
  std::size_t done = 0;
  while (done < sizeof buf) {
    ssize_t got = ::getrandom(buf + done, sizeof buf - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Kernels without getrandom still have the device.
      if (errno != ENOSYS) return {0, Errorf("getrandom: %s", ErrnoText(errno))};
      // The device fills only the bytes that are still open, so the buffer is complete and the
      // loop can end.
      if (Error err = readUrandom(buf + done, sizeof buf - done)) return {0, err};
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  std::uint64_t v = 0;
  // Starting at buf[7] leaves buf[0] as the lowest byte whatever the host's byte order: 01
  // followed by seven zero bytes gives 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | buf[i];
  return {static_cast<std::int64_t>(v), {}};
}

}  // namespace holvo::util

// The library's one source of random numbers and random byte strings.
//
// Both strengths draw from OpenSSL's cryptographically strong generator: "true" random (key
// material) from its private generator, the other strength from its public one. Every draw
// checks the generator's status. Stateless; any thread may make and use one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace tarvo {

// One generator. Not copyable.
class RandomImpl {
 public:
  RandomImpl() = default;
  RandomImpl(const RandomImpl&) = delete;
  RandomImpl& operator=(const RandomImpl&) = delete;
  virtual ~RandomImpl() = default;

  // A random 32-bit value in host byte order; nothing when the generator fails.
  virtual std::optional<std::uint32_t> nextUint32() = 0;
  // Fills `length` bytes: 1 on success, OpenSSL's 0 or -1 on failure (the bytes are then
  // zeroed, never left half-random).
  virtual int fillBytes(unsigned char* buffer, std::size_t length) = 0;
};

// A generator function of OpenSSL's form (RAND_bytes): 1 on success.
using RandomGenerator = int (*)(unsigned char* buffer, int length);

// A generator over one OpenSSL generator function.
class RandomGeneratorImpl : public RandomImpl {
 public:
  RandomGeneratorImpl(RandomGenerator generator, const char* name)
      : generator_(generator), name_(name) {}
  std::optional<std::uint32_t> nextUint32() override;
  int fillBytes(unsigned char* buffer, std::size_t length) override;

 private:
  RandomGenerator generator_;
  const char* name_;
};

// For key material: OpenSSL's private generator (another function may be given for tests).
class RandomTrueImpl : public RandomGeneratorImpl {
 public:
  explicit RandomTrueImpl(RandomGenerator generator = nullptr);
};

// For everything else: OpenSSL's public generator (also cryptographically strong).
class PseudoRandomImpl : public RandomGeneratorImpl {
 public:
  explicit PseudoRandomImpl(RandomGenerator generator = nullptr);
};

// Owner of one generator, made where a random value is needed.
class Random {
 public:
  // `trueRandom`: the private generator meant for key material.
  explicit Random(bool trueRandom);
  // Takes over a given generator (tests).
  explicit Random(std::unique_ptr<RandomImpl> impl) : impl_(std::move(impl)) {}

  std::optional<std::uint32_t> nextUint32() { return impl_->nextUint32(); }
  [[nodiscard]] int fillBytes(unsigned char* buffer, std::size_t length) {
    return impl_->fillBytes(buffer, length);
  }
  const RandomImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<RandomImpl> impl_;
};

}  // namespace tarvo

// Bytes for large bodies without keeping them: Pattern makes a seeded byte
// sequence of any length on the fly, Digest sums a byte stream piece by
// piece so that the far side of a transfer can check what it received.
// Both are plain values; a Pattern is immutable and may be shared between
// threads, a Digest belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

class Pattern {
 public:
  explicit Pattern(uint64_t seed);
  // The n bytes from offset on.
  void Fill(uint64_t offset, char* out, size_t n) const;
  std::string Bytes(uint64_t offset, size_t n) const;

 private:
  // Repeats with a prime period, so that no usual chunk size lines up with it.
  std::shared_ptr<const std::vector<char>> block_;
};

class Digest {
 public:
  void Update(std::string_view piece);
  // Depends on every byte and its position, not on how the pieces were cut.
  uint64_t value() const;
  uint64_t size() const { return size_; }

 private:
  void mix(uint64_t word);
  uint64_t h_ = 0x6a09e667f3bcc908ULL;
  uint64_t size_ = 0;
  unsigned char carry_[8] = {};
  size_t carried_ = 0;
};

uint64_t DigestOf(std::string_view bytes);
// The digest of n bytes of Pattern(seed) from offset 0, made in pieces.
uint64_t PatternDigest(uint64_t seed, uint64_t n);

}  // namespace fake

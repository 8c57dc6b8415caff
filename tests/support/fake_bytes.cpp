/*
 * Produces a repeatable byte sequence from a seed and sums byte streams into 64 bits. A Pattern
 * fills one block at construction and serves any offset by repeating it; a Digest takes pieces of
 * any size and mixes them as 8-byte words. PatternDigest joins the two to give the sum expected
 * for a generated body.
 */
#include "support/fake_bytes.h"

#include <algorithm>
#include <cstring>

namespace fake {

namespace {

constexpr size_t kPeriod = 1048573;  // the largest prime below 2^20

uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

Pattern::Pattern(uint64_t seed) {
  auto block = std::make_shared<std::vector<char>>(kPeriod);
  uint64_t state = seed;
  for (size_t i = 0; i < kPeriod; i += 8) {
    uint64_t w = splitmix(state);
    // The block isn't a multiple of 8 long, so the last word gives just 5 of its bytes.
    size_t k = std::min<size_t>(8, kPeriod - i);
    std::memcpy(block->data() + i, &w, k);
  }
  block_ = std::move(block);
}

void Pattern::Fill(uint64_t offset, char* out, size_t n) const {
  const char* b = block_->data();
  // From offset 1048570, ten bytes are copied as 3 from the end of the block and 7 from its start.
  size_t at = static_cast<size_t>(offset % kPeriod);
  while (n > 0) {
    size_t k = std::min(n, kPeriod - at);
    std::memcpy(out, b + at, k);
    out += k;
    n -= k;
    at = 0;
  }
}

std::string Pattern::Bytes(uint64_t offset, size_t n) const {
  std::string s(n, '\0');
  Fill(offset, s.data(), n);
  return s;
}

void Digest::mix(uint64_t w) {
  h_ ^= w;
  h_ = (h_ << 27) | (h_ >> 37);
  h_ *= 0x9e3779b97f4a7c15ULL;
}

void Digest::Update(std::string_view piece) {
  size_ += piece.size();
  const char* p = piece.data();
  size_t n = piece.size();
  // Completes a word begun by earlier pieces: after pieces of 3 and 7 bytes, one word is mixed and
  // 2 bytes wait.
  if (carried_ > 0) {
    size_t k = std::min(n, sizeof carry_ - carried_);
    std::memcpy(carry_ + carried_, p, k);
    carried_ += k;
    p += k;
    n -= k;
    if (carried_ < sizeof carry_) return;
    uint64_t w;
    std::memcpy(&w, carry_, 8);
    mix(w);
    carried_ = 0;
  }
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    mix(w);
  }
  std::memcpy(carry_, p, n);
  carried_ = n;
}

uint64_t Digest::value() const {
  Digest d = *this;
  uint64_t tail = 0;
  std::memcpy(&tail, d.carry_, d.carried_);
  // The length goes in too; otherwise "a" and "a" plus a zero byte would have the same tail.
  d.mix(tail ^ (d.size_ << 3));
  return d.h_;
}

uint64_t DigestOf(std::string_view bytes) {
  Digest d;
  d.Update(bytes);
  return d.value();
}

uint64_t PatternDigest(uint64_t seed, uint64_t n) {
  Pattern p(seed);
  Digest d;
  std::vector<char> buf(1 << 20);
  for (uint64_t off = 0; off < n;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - off));
    p.Fill(off, buf.data(), k);
    d.Update(std::string_view(buf.data(), k));
    off += k;
  }
  return d.value();
}

}  // namespace fake

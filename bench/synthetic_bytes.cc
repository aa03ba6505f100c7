#include "bench/synthetic_bytes.h"

#include <algorithm>

namespace {

// Opcode-like leading bytes, so fragments share prefixes the way real code does.
constexpr unsigned char kLeadBytes[] = {0x48, 0x89, 0x8b, 0xe8, 0x0f, 0x83, 0xc3, 0x74, 0x75,
                                        0xff, 0x4c, 0x41, 0x31, 0x85, 0xeb, 0xc7, 0x8d, 0x90};

}  // namespace

SyntheticBytes::SyntheticBytes(uint64_t seed) : state_(seed) {
  for (int i = 0; i < 400; ++i) {
    std::string fragment;
    const size_t length = 1 + between(0, 2) + between(0, 3);
    fragment.push_back(static_cast<char>(kLeadBytes[between(0, sizeof kLeadBytes - 1)]));
    while (fragment.size() < length) fragment.push_back(static_cast<char>(next()));
    fragments_.push_back(fragment);
  }
  // Idioms: short fixed instruction sequences (prologues, loads and calls)
  // that recur throughout a program and give deflate its longer matches.
  for (int i = 0; i < 2000; ++i) {
    std::string idiom;
    const size_t length = between(8, 40);
    while (idiom.size() < length) {
      idiom += fragments_[between(0, fragments_.size() - 1)];
      if (between(0, 2) == 0) idiom.push_back(static_cast<char>(next()));
    }
    idioms_.push_back(idiom);
  }
  for (int i = 0; i < 300; ++i) {
    std::string word;
    const size_t length = between(3, 12);
    while (word.size() < length) word.push_back(static_cast<char>('a' + between(0, 25)));
    words_.push_back(word);
  }
}

uint64_t SyntheticBytes::next() {
  // splitmix64: small, fast, and the same everywhere.
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t SyntheticBytes::between(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }

void SyntheticBytes::appendCode(std::string& out, size_t n) {
  const size_t end = out.size() + n;
  const uint64_t count = fragments_.size();
  while (out.size() < end) {
    if (between(0, 99) < 6) {
      // Functions start on 16-byte boundaries; the gap is filled with int3.
      while (out.size() % 16 != 0) out.push_back('\xcc');
      continue;
    }
    if (between(0, 99) < 70) {
      const uint64_t pick = between(0, idioms_.size() - 1) * between(0, idioms_.size() - 1);
      out += idioms_[pick / idioms_.size()];
      continue;
    }
    // A product of two uniform picks favours the low indexes: a few
    // instructions are common, most are rare.
    const uint64_t index = between(0, count - 1) * between(0, count - 1) / count;
    out += fragments_[index];
    const uint64_t operand = between(0, 99);
    if (operand < 22) {
      out.push_back(static_cast<char>(next()));
    } else if (operand < 34) {
      // A 32-bit displacement: random low half, sign-extension bytes above.
      const uint64_t r = next();
      const char high = (r & 0x10000) ? '\xff' : '\0';
      out.push_back(static_cast<char>(r));
      out.push_back(static_cast<char>(r >> 8));
      out.push_back(high);
      out.push_back(high);
    }
  }
  out.resize(end);
}

void SyntheticBytes::appendStrings(std::string& out, size_t n) {
  const size_t end = out.size() + n;
  while (out.size() < end) {
    const uint64_t parts = between(1, 4);
    for (uint64_t i = 0; i < parts; ++i) {
      if (i > 0) out.push_back(between(0, 1) ? '_' : '.');
      out += words_[between(0, words_.size() - 1)];
    }
    out.push_back('\0');
  }
  out.resize(end);
}

void SyntheticBytes::appendRandom(std::string& out, size_t n) {
  const size_t end = out.size() + n;
  while (out.size() < end) {
    const uint64_t r = next();
    const size_t take = std::min<size_t>(8, end - out.size());
    for (size_t i = 0; i < take; ++i) out.push_back(static_cast<char>(r >> (8 * i)));
  }
}

void SyntheticBytes::appendBinary(std::string& out, size_t n) {
  const size_t end = out.size() + n;
  out.reserve(end);
  while (out.size() < end) {
    const size_t room = end - out.size();
    const uint64_t kind = between(0, 99);
    // Shares tuned so that level-6 deflate gives about 2.9:1.
    if (kind < 84) {
      appendCode(out, std::min<size_t>(room, between(4096, 65536)));
    } else if (kind < 94) {
      appendStrings(out, std::min<size_t>(room, between(1024, 16384)));
    } else if (kind < 99) {
      out.append(std::min<size_t>(room, between(16, 4096)), '\0');
    } else {
      appendRandom(out, std::min<size_t>(room, between(1024, 32768)));
    }
  }
}

void SyntheticBytes::appendText(std::string& out, size_t n) {
  const size_t end = out.size() + n;
  out.reserve(end);
  while (out.size() < end) {
    out += words_[between(0, words_.size() - 1)];
    const uint64_t gap = between(0, 19);
    out.push_back(gap == 0 ? '\n' : gap == 1 ? ',' : ' ');
  }
  out.resize(end);
}

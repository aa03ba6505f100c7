// Any bytes as a document for each record, and any six byte strings through
// the encoder. Aborts on a broken invariant so libFuzzer keeps the input.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_codec.h"
#include "common/records.h"

namespace {

// Values no decoding can produce by accident from a short input.
const std::string kSentinel = "\x01sentinel\x02";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::abort();
}

std::array<std::string*, 5> members(parameter& r) {
  return {&r.Dir, &r.Keystore, &r.Password, &r.Port, &r.Wsport};
}
std::array<std::string*, 1> members(address& r) { return {&r.Address}; }
std::array<std::string*, 6> members(startupParameter& r) {
  return {&r.Dir, &r.ChainNode, &r.Address, &r.Bootnodes, &r.Port, &r.Wsport};
}

template <typename Record>
void checkMalformedAssignsNothing(std::string_view doc) {
  Record record;
  for (std::string* m : members(record)) *m = kSentinel;
  JsonVerdict verdict = decodeJson(doc, record);
  if (verdict != JsonVerdict::Malformed) return;
  for (std::string* m : members(record)) {
    if (*m != kSentinel) fail("a malformed document assigned a member");
  }
}

bool sameRecord(const startupParameter& a, const startupParameter& b) {
  return a.Dir == b.Dir && a.ChainNode == b.ChainNode && a.Address == b.Address &&
         a.Bootnodes == b.Bootnodes && a.Port == b.Port && a.Wsport == b.Wsport;
}

// What the installer writes must read back as the record it came from.
void checkRoundTrip(const startupParameter& decoded) {
  std::string bytes = encodeJson(decoded);
  startupParameter again;
  if (decodeJson(bytes, again) != JsonVerdict::Fitting) fail("encoded record does not fit");
  if (!sameRecord(decoded, again)) fail("encoded record reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);

  checkMalformedAssignsNothing<parameter>(doc);
  checkMalformedAssignsNothing<address>(doc);
  checkMalformedAssignsNothing<startupParameter>(doc);

  // A decoded value is valid UTF-8 by construction, so it survives the
  // encoder unchanged.
  startupParameter decoded;
  for (std::string* m : members(decoded)) *m = kSentinel;
  (void)decodeJson(doc, decoded);
  checkRoundTrip(decoded);

  // Raw bytes (invalid UTF-8, control bytes) through the encoder: the result
  // is always one fitting document; after one pass the record is stable.
  FuzzedDataProvider provider(data, size);
  startupParameter raw;
  for (std::string* m : members(raw)) *m = provider.ConsumeRandomLengthString(size);
  startupParameter first;
  if (decodeJson(encodeJson(raw), first) != JsonVerdict::Fitting) {
    fail("encoding of raw bytes does not fit");
  }
  checkRoundTrip(first);
  return 0;
}

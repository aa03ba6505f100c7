/*
 * Parses Mach-O programs, thin or universal, and checks that a slice's embedded code signature
 * matches its bytes. readMachO looks at the first word and hands the bytes to readFat, which runs
 * readSlice on each listed slice, or straight to readSlice. The MachOSlice that comes out records
 * where the signature lies, and verifyCodeSignature takes it together with the same file bytes.
 * That function splits the signature into blobs and runs verifyDirectory on each code directory.
 * Parsing reports through MachOResult, while verification returns the problem as text, or "" when
 * it finds none.
 */
#include "release/macho.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "release/sha256.h"

namespace {

using namespace macho;

// Reads fixed-size words from a byte range, refusing any read that would
// pass its end; nothing here trusts an offset it has not checked.
class Bytes {
 public:
  Bytes(std::string_view bytes, bool bigEndian) : b_(bytes), big_(bigEndian) {}
  size_t size() const { return b_.size(); }
  // Subtracting after the first test avoids offset + n, which could wrap. With 100 bytes, offset
  // 96 and n 8, 96 passes but 8 exceeds the 4 bytes left, so the answer is false.
  bool has(uint64_t offset, uint64_t n) const {
    return offset <= b_.size() && n <= b_.size() - offset;
  }
  uint32_t u32(size_t at) const { return static_cast<uint32_t>(word(at, 4)); }
  uint64_t u64(size_t at) const { return word(at, 8); }

 private:
  // Callers check has() first.
  uint64_t word(size_t at, int n) const {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      // Takes the most significant byte first in either order: bytes 01 02 03 04 give 0x01020304
      // when big_ is set and 0x04030201 when it is not.
      const uint64_t byte = static_cast<unsigned char>(b_[at + (big_ ? i : n - 1 - i)]);
      v = v << 8 | byte;
    }
    return v;
  }
  std::string_view b_;
  bool big_;
};

// Needs at least four bytes; each caller has checked that before it gets here.
uint32_t firstWordBigEndian(std::string_view bytes) { return Bytes(bytes, true).u32(0); }

MachOResult damaged(std::string text) { return {MachOStatus::Damaged, std::move(text)}; }

std::string numbered(const char* what, uint64_t n) { return what + std::to_string(n); }

// One slice: the header, then each load command in turn, each inside the
// space the header gives the commands.
MachOResult readSlice(std::string_view image, const std::string& where, MachOSlice& out) {
  if (image.size() < 4) return damaged(where + " is cut short in its header");
  // The magic number settles both byte order and width: if it reads correctly big-endian the whole
  // slice is big-endian, and if only the swapped reading matches it is little-endian. Every later
  // word goes through a Bytes built with that answer.
  const uint32_t first = firstWordBigEndian(image);
  bool big;
  bool wide;
  if (first == kMagic64 || first == kMagic32) {
    big = true;
    wide = first == kMagic64;
  } else {
    const uint32_t swapped = Bytes(image, false).u32(0);
    if (swapped != kMagic64 && swapped != kMagic32) {
      return damaged(where + " does not start with a Mach-O header");
    }
    big = false;
    wide = swapped == kMagic64;
  }
  const Bytes b(image, big);
  // The 64-bit header ends with one more 4-byte word than the 32-bit one, and its load commands
  // are sized in multiples of 8 instead of 4.
  const size_t headerSize = wide ? 32 : 28;
  const uint32_t commandAlign = wide ? 8 : 4;
  if (!b.has(0, headerSize)) return damaged(where + " is cut short in its header");
  out.cpuType = b.u32(4);
  out.cpuSubtype = b.u32(8);
  out.fileType = b.u32(12);
  const uint32_t count = b.u32(16);
  const uint32_t commandsSize = b.u32(20);
  if (!b.has(headerSize, commandsSize)) {
    return damaged(where + "'s load commands run past its end");
  }
  const uint64_t end = headerSize + uint64_t{commandsSize};
  uint64_t at = headerSize;
  // count comes from the file, but a huge value cannot keep the loop going: each pass uses at
  // least 8 bytes of the commands' space, and the first command without room ends it. Throughout,
  // at never passes end, so end - at cannot wrap.
  for (uint32_t i = 0; i < count; ++i) {
    const std::string command = where + "'s " + numbered("load command ", i + 1);
    if (end - at < 8) return damaged(command + " lies past the load commands' end");
    const uint32_t cmd = b.u32(at);
    const uint32_t size = b.u32(at + 4);
    // A size of 0 would leave at where it is and read the same command again, and anything below 8
    // does not even cover the two words just read.
    if (size < 8 || size % commandAlign != 0) {
      return damaged(command + " has a bad size (" + std::to_string(size) + ")");
    }
    if (size > end - at) return damaged(command + " runs past the load commands' end");
    switch (cmd) {
      case kLcBuildVersion:
        if (size < 24) return damaged(command + " is too short for a build version");
        // Appended, not assigned, because a slice may carry several of these commands;
        // sliceProblem in bundle.cc accepts it if any one names macOS.
        out.platforms.push_back(b.u32(at + 8));
        break;
      case kLcVersionMinMacos:
      case kLcVersionMinIos:
      case kLcVersionMinTvos:
      case kLcVersionMinWatchos:
        if (size < 16) return damaged(command + " is too short for a minimum version");
        // These commands have no platform field; the command number itself tells the platform.
        out.platforms.push_back(cmd == kLcVersionMinMacos  ? kPlatformMacos
                                : cmd == kLcVersionMinIos  ? kPlatformIos
                                : cmd == kLcVersionMinTvos ? kPlatformTvos
                                                           : kPlatformWatchos);
        break;
      case kLcCodeSignature: {
        if (size < 16) return damaged(command + " is too short for a code signature");
        const uint32_t offset = b.u32(at + 8);
        const uint32_t length = b.u32(at + 12);
        // The offset counts from the start of the slice, not of the file. The 12-byte minimum is
        // the signature blob's own header, and it also guarantees the four bytes read next.
        if (!b.has(offset, length) || length < 12) {
          return damaged(where + "'s code signature lies outside it");
        }
        if (firstWordBigEndian(image.substr(offset, 4)) != kSignatureMagic) {
          return damaged(where + "'s code signature does not start with a signature blob");
        }
        out.codeSignature = true;
        out.signatureOffset = offset;
        out.signatureSize = length;
        break;
      }
      default:
        break;
    }
    // Commands not handled above are stepped over by their size alone, which has already been
    // checked against the space left.
    at += size;
  }
  return {};
}

// What the first bytes say a file is, when it is no Mach-O file.
std::string whatElse(std::string_view bytes) {
  // The caller builds its message from this text, and "" tells it that nothing was recognised.
  // Inputs shorter than a prefix are fine, since substr returns what there is.
  if (bytes.empty()) return "an empty file";
  if (bytes.substr(0, 4) == std::string_view("\177ELF", 4)) return "an ELF file";
  if (bytes.substr(0, 2) == "#!") return "a script";
  if (bytes.substr(0, 2) == "MZ") return "a Windows program";
  return "";
}

// A handful of architectures exist; a file that lists more is damaged, and
// so is one whose slices share bytes: each slice is read once, whatever the
// records say.
constexpr uint32_t kMaxSlices = 16;

// One entry of the fat header's table. where is the slice's name in messages, kept so that a later
// slice can name the one it overlaps.
struct FatRecord {
  uint32_t cpuType, cpuSubtype;
  uint64_t offset, size;
  std::string where;
};

MachOResult readFat(std::string_view bytes, bool wide, MachOFile& out) {
  // The fat header and its table are big-endian, whatever order the slices inside use.
  const Bytes b(bytes, true);
  out.fat = true;
  // A narrow record is five 4-byte words; a wide one has 8-byte offset and size fields and a
  // further 4-byte word, making 32.
  const size_t recordSize = wide ? 32 : 20;
  if (!b.has(0, 8)) return damaged("the fat header is cut short");
  const uint32_t count = b.u32(4);
  if (count == 0) return damaged("the fat header lists no slices");
  if (count > kMaxSlices) {
    return damaged("the fat header lists " + std::to_string(count) + " slices, more than the " +
                   std::to_string(kMaxSlices) + " a universal file may hold");
  }
  // Division keeps count out of a multiplication before it is known to be sane. A 48-byte file
  // with narrow records has room for (48 - 8) / 20 = 2, so a count of 3 is refused.
  if (count > (bytes.size() - 8) / recordSize) {
    return damaged("the fat header lists " + std::to_string(count) +
                   " slices, more than the file has room for");
  }
  const uint64_t headersEnd = 8 + uint64_t{count} * recordSize;
  std::vector<FatRecord> records;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t record = 8 + i * recordSize;
    FatRecord r{b.u32(record), b.u32(record + 4), wide ? b.u64(record + 8) : b.u32(record + 8),
                wide ? b.u64(record + 16) : b.u32(record + 12), ""};
    r.where = numbered("slice ", i + 1) + " (" + machOArchName(r.cpuType, r.cpuSubtype) + ")";
    // No slice may start inside the table that describes it: with two narrow records the earliest
    // offset allowed is 8 + 2 * 20 = 48.
    if (r.offset < headersEnd || !b.has(r.offset, r.size)) {
      return damaged(r.where + " lies outside the file");
    }
    for (const FatRecord& earlier : records) {
      // Ranges are half-open, so a slice ending at 8192 and another starting there do not overlap.
      // The sums cannot wrap because both ranges have passed has().
      if (r.offset < earlier.offset + earlier.size && earlier.offset < r.offset + r.size) {
        return damaged(r.where + " overlaps " + earlier.where);
      }
    }
    records.push_back(std::move(r));
  }
  // Slices are parsed only after the whole table has passed, so a bad later record is reported
  // before any slice's contents.
  for (const FatRecord& r : records) {
    MachOSlice slice;
    slice.offset = r.offset;
    slice.size = r.size;
    MachOResult result = readSlice(bytes.substr(r.offset, r.size), r.where, slice);
    if (result.status != MachOStatus::Read) return result;
    // The table and the slice each state a CPU type, and a disagreement would let one file be
    // described in two ways.
    if (slice.cpuType != r.cpuType) {
      return damaged(r.where + "'s own header says " +
                     machOArchName(slice.cpuType, slice.cpuSubtype));
    }
    out.slices.push_back(std::move(slice));
  }
  return {};
}

std::string hexWord(uint32_t v) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(v));
  return hex;
}

// The returned view points into the caller's digest, so it lasts only until that array is reused
// or goes out of scope. It lets a hash be compared directly with a slot in the code directory.
std::string_view hashOf(std::string_view data, std::array<uint8_t, 32>& digest) {
  Sha256 h;
  h.update(data);
  digest = h.finish();
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string slotName(uint32_t type) {
  switch (type) {
    case kSlotRequirements:
      return "requirements";
    case kSlotEntitlements:
    case kSlotDerEntitlements:
      return "entitlements";
    default:
      return "blob of type " + std::to_string(type);
  }
}

// One code directory: its header, its identifier, the code it covers and
// the hash of every page and of every special blob present.
std::string verifyDirectory(std::string_view image, uint32_t signatureOffset, std::string_view cd,
                            const std::map<uint32_t, std::string_view>& blobs,
                            std::string_view identifier) {
  // Signature data is big-endian even when the slice is little-endian, so this does not follow the
  // order readSlice found.
  const Bytes c(cd, true);
  if (!c.has(0, 44) || c.u32(0) != kCodeDirectoryMagic) {
    return "the signature's code directory is not one";
  }
  const uint32_t version = c.u32(8);
  // The header grew with the format's versions, and the version decides which fields exist. The
  // fields at 44 and 56 are read below only when the version includes them, and this size check
  // covers them.
  const size_t headerSize = version >= kCodeDirectoryExecSeg  ? 88
                            : version >= kCodeDirectoryLimit64 ? 64
                            : version >= kCodeDirectoryScatter ? 48
                                                               : 44;
  if (!c.has(0, headerSize)) return "the signature's code directory is cut short";
  const uint32_t hashOffset = c.u32(16);
  const uint32_t identOffset = c.u32(20);
  const uint32_t specialSlots = c.u32(24);
  const uint32_t codeSlots = c.u32(28);
  // The 64-bit limit counts only when it is present and not zero; otherwise the 32-bit field at 32
  // holds.
  const uint64_t limit64 = version >= kCodeDirectoryLimit64 ? c.u64(56) : 0;
  const uint64_t codeLimit = limit64 != 0 ? limit64 : c.u32(32);
  const unsigned hashSize = static_cast<unsigned char>(cd[36]);
  const unsigned hashType = static_cast<unsigned char>(cd[37]);
  const unsigned pageShift = static_cast<unsigned char>(cd[39]);

  if (hashType != kHashSha256 || hashSize != 32) {
    return "the signature hashes with hash type " + std::to_string(hashType) + " (" +
           std::to_string(hashSize) + "-byte hashes), not SHA-256";
  }
  // Besides naming the supported sizes, 4096 and 16384 bytes, this bounds the shift that computes
  // pageSize.
  if (pageShift != 12 && pageShift != 14) {
    return "the signature's page size is 2^" + std::to_string(pageShift) +
           " bytes, not 4 or 16 KiB";
  }
  if (version >= kCodeDirectoryScatter && c.u32(44) != 0) {
    return "the signature covers scattered pieces of the code, not all of it";
  }
  // The identifier must start after the header and have its terminating NUL inside the directory,
  // or the search for its end would leave the blob.
  if (identOffset < headerSize || identOffset >= cd.size()) {
    return "the signature's identifier lies outside its code directory";
  }
  const size_t identEnd = cd.find('\0', identOffset);
  if (identEnd == std::string_view::npos) {
    return "the signature's identifier runs past its code directory";
  }
  const std::string_view ident = cd.substr(identOffset, identEnd - identOffset);
  if (ident.empty()) return "the signature names no identifier";
  // An empty `identifier` accepts whatever name is recorded; checkInputs relies on this for the
  // node.
  if (!identifier.empty() && ident != identifier) {
    return "the signature names '" + std::string(ident) + "', not '" + std::string(identifier) +
           "'";
  }

  // Bytes between the limit and the signature would be covered by no hash. Equality also keeps the
  // page loop inside the image, since the caller has checked signatureOffset, and holds codeLimit
  // to 32 bits, so the rounding below cannot overflow.
  if (codeLimit != signatureOffset) {
    return "the signature covers the code up to byte " + std::to_string(codeLimit) +
           ", but the code runs up to byte " + std::to_string(signatureOffset) +
           ", where the signature starts";
  }
  const uint64_t pageSize = uint64_t{1} << pageShift;
  // Rounds up, so a partial last page counts: 10000 bytes in 4096-byte pages make 3, the last
  // covering 10000 - 8192 = 1808 bytes.
  const uint64_t pages = (codeLimit + pageSize - 1) / pageSize;
  if (codeSlots != pages) {
    return "the signature holds " + std::to_string(codeSlots) + " page hashes for " +
           std::to_string(pages) + " pages of code";
  }
  // Special slots are stored backwards from hashOffset and page hashes forwards from it, so both
  // sides need room. With an 88-byte header and 7 special slots, hashOffset must be at least 88 +
  // 7 * 32 = 312. The products are 64-bit because the counts come from the file.
  if (uint64_t{specialSlots} * hashSize + headerSize > hashOffset ||
      !c.has(hashOffset, uint64_t{codeSlots} * hashSize)) {
    return "the signature's hashes lie outside its code directory";
  }
  std::array<uint8_t, 32> digest;
  uint64_t bad = 0;
  uint64_t firstBad = 0;
  for (uint64_t i = 0; i < pages; ++i) {
    const uint64_t at = i * pageSize;
    const std::string_view page = image.substr(at, std::min(pageSize, codeLimit - at));
    // bad++ runs only on a mismatch, so every bad page is counted while firstBad keeps the first.
    // It is zero-based here and printed from 1.
    if (hashOf(page, digest) != cd.substr(hashOffset + i * hashSize, hashSize) && bad++ == 0) {
      firstBad = i;
    }
  }
  if (bad != 0) {
    return bad == 1 ? "page " + std::to_string(firstBad + 1) + " of " + std::to_string(pages) +
                          " does not match its hash"
                    : std::to_string(bad) + " of " + std::to_string(pages) +
                          " pages do not match their hashes, the first is page " +
                          std::to_string(firstBad + 1);
  }
  // Sealed blobs the signature no longer carries (a signature stripped of
  // its entitlements, say). The Info.plist and resource slots seal files
  // outside the program and are left to macOS.
  for (uint32_t type : {kSlotRequirements, kSlotEntitlements, kSlotDerEntitlements}) {
    // A type above specialSlots has no slot, and reading one would land in the header or before
    // it. Blobs that are present are compared in the next loop.
    if (type > specialSlots || blobs.count(type)) continue;
    // Slot n starts n hashes before hashOffset: with hashOffset 312, slot 2 begins at 312 - 64 =
    // 248.
    const std::string_view slot = cd.substr(hashOffset - uint64_t{type} * hashSize, hashSize);
    // A slot of zeros means the directory seals nothing of that type, so a missing blob is in
    // order.
    if (slot.find_first_not_of('\0') != std::string_view::npos) {
      return "the signature seals " + slotName(type) + " it does not carry";
    }
  }
  // A blob the directory does not seal could be swapped at will.
  for (const auto& [type, blob] : blobs) {
    // The code directory cannot hold its own hash, and types above kSlotLastSpecial have no
    // special slot to compare with.
    if (type == kSlotCodeDirectory || type > kSlotLastSpecial) continue;
    if (type > specialSlots) return "the signature's " + slotName(type) + " are not sealed";
    const std::string_view slot = cd.substr(hashOffset - uint64_t{type} * hashSize, hashSize);
    if (hashOf(blob, digest) != slot) {
      return "the signature's " + slotName(type) + " do not match their hash";
    }
  }
  return "";
}

}  // namespace

// The slice must come from readMachO on these same bytes. The result is the first problem found,
// so later ones stay unreported until it is gone.
std::string verifyCodeSignature(std::string_view file, const MachOSlice& slice,
                                std::string_view identifier) {
  if (!slice.codeSignature) return "there is no code signature";
  // The slice is a plain struct from the caller, so its ranges are checked again before substr,
  // which throws when an offset passes the end.
  if (slice.offset > file.size() || slice.size > file.size() - slice.offset) {
    return "the slice lies outside the file";
  }
  const std::string_view image = file.substr(slice.offset, slice.size);
  if (slice.signatureOffset > image.size() ||
      slice.signatureSize > image.size() - slice.signatureOffset) {
    return "the signature lies outside the slice";
  }
  const std::string_view sig = image.substr(slice.signatureOffset, slice.signatureSize);
  const Bytes s(sig, true);
  if (!s.has(0, 12) || s.u32(0) != kSignatureMagic) {
    return "the signature does not start with a signature blob";
  }
  // The space reserved for the signature may be larger than the blob in it. From here on, blobs
  // are measured against length, not against the reserved space.
  const uint32_t length = s.u32(4);
  if (length < 12 || length > sig.size()) {
    return "the signature is cut short: its blob claims " + std::to_string(length) +
           " bytes, the space for it holds " + std::to_string(sig.size());
  }
  const uint32_t count = s.u32(8);
  // A length of 100 leaves room for (100 - 12) / 8 = 11 index entries. This bound also keeps the
  // 32-bit offsets in the loop below from wrapping.
  if (count > (length - 12) / 8) {
    return "the signature lists " + std::to_string(count) + " blobs, more than it has room for";
  }
  const uint64_t indexEnd = 12 + uint64_t{count} * 8;
  std::map<uint32_t, std::string_view> blobs;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t type = s.u32(12 + 8 * i);
    const uint32_t offset = s.u32(16 + 8 * i);
    // A blob may not overlap the index, and its own 8-byte header must fit before its length is
    // read. The test against length comes before the subtraction that depends on it.
    if (offset < indexEnd || offset > length || length - offset < 8) {
      return "the signature's blob of type " + hexWord(type) + " lies outside it";
    }
    const uint32_t blobLength = s.u32(offset + 4);
    if (blobLength < 8 || blobLength > length - offset) {
      return "the signature's blob of type " + hexWord(type) + " runs past its end";
    }
    // emplace keeps the first blob of a type, so a second one would go unchecked; the signature is
    // refused instead.
    if (!blobs.emplace(type, sig.substr(offset, blobLength)).second) {
      return "the signature lists its blob of type " + hexWord(type) + " twice";
    }
  }
  if (!blobs.count(kSlotCodeDirectory)) return "the signature has no code directory";
  for (const auto& [type, blob] : blobs) {
    // A signature may carry alternate code directories in five further slots, and each one present
    // must pass too. One that uses a hash other than SHA-256 therefore fails the whole signature.
    const bool directory = type == kSlotCodeDirectory || (type >= kSlotAlternateCodeDirectories &&
                                                          type < kSlotAlternateCodeDirectories + 5);
    if (!directory) continue;
    std::string problem = verifyDirectory(image, slice.signatureOffset, blob, blobs, identifier);
    if (!problem.empty()) return problem;
  }
  return "";
}

MachOResult readMachO(std::string_view bytes, MachOFile& out) {
  // Clears whatever an earlier call left in out. When a later slice of a fat file is damaged, the
  // slices before it remain in out, so the status has to be looked at first.
  out = MachOFile{};
  if (bytes.size() >= 4) {
    const uint32_t first = firstWordBigEndian(bytes);
    if (first == kFatMagic || first == kFatMagic64)
      return readFat(bytes, first == kFatMagic64, out);
    const uint32_t swapped = Bytes(bytes, false).u32(0);
    // The magic is tried in both byte orders only to recognise a thin file; readSlice works out
    // order and width again for itself.
    for (uint32_t magic : {kMagic32, kMagic64}) {
      if (first == magic || swapped == magic) {
        MachOSlice slice;
        slice.size = bytes.size();
        MachOResult r = readSlice(bytes, "the file", slice);
        if (r.status == MachOStatus::Read) out.slices.push_back(std::move(slice));
        return r;
      }
    }
  }
  // Files under four bytes end here as well, including empty ones.
  return {MachOStatus::NotMachO, whatElse(bytes)};
}

std::string machOArchName(uint32_t cpuType, uint32_t cpuSubtype) {
  switch (cpuType) {
    case kCpuArm64:
      // The mask drops the subtype's other bits before the comparison. arm64e gets its own name,
      // so macosProblem does not count such a slice as the arm64 one it requires.
      return (cpuSubtype & kSubtypeMask) == kSubtypeArm64e ? "arm64e" : "arm64";
    case kCpuX86_64:
      return "x86_64";
    case kCpuX86:
      return "i386";
    case kCpuArm:
      return "arm";
    case 18:
      return "ppc";
    case 18 | kCpuArch64:
      return "ppc64";
    case kCpuArm | 0x02000000:
      return "arm64_32";
    default: {
      char hex[24];
      std::snprintf(hex, sizeof hex, "cputype 0x%08x", static_cast<unsigned>(cpuType));
      return hex;
    }
  }
}

std::string machOFileTypeName(uint32_t fileType) {
  switch (fileType) {
    case 1:
      return "an object file";
    case kFileExecute:
      return "an executable";
    case 6:
      return "a dynamic library";
    case 7:
      return "a dynamic linker";
    case 8:
      return "a loadable bundle";
    default:
      return "a Mach-O file of type " + std::to_string(fileType);
  }
}

std::string machOPlatformName(uint32_t platform) {
  // Indexed by platform number. Entry 0 is a filler that the range test skips, so 0 and anything
  // past the table, such as 11, come out as "platform N".
  static const char* const kNames[] = {
      "",         "macOS",        "iOS",           "tvOS",           "watchOS",
      "bridgeOS", "Mac Catalyst", "iOS simulator", "tvOS simulator", "watchOS simulator",
      "DriverKit"};
  if (platform >= 1 && platform < sizeof kNames / sizeof kNames[0]) return kNames[platform];
  return "platform " + std::to_string(platform);
}

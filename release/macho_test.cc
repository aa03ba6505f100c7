/*
 * Feeds Mach-O images built in memory to readMachO and verifyCodeSignature, and compares the
 * status and the exact wording of the answer. A shape describes an image, thinMachO turns it into
 * bytes and fatMachO wraps several of them; the damage cases then overwrite fields at fixed
 * offsets, so they depend on the layout the builder writes. Reading comes before verifying,
 * because the verifier takes the slice that readMachO filled in together with the bytes it came
 * from. Tables of named cases pin known answers, while loops that cut or change an image at
 * successive positions look for bad reads.
 */
#include "release/macho.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/macho_builder.h"

namespace {

using namespace macho;
using namespace machofixture;

// Unsigned unless asked otherwise, so that tables can tell an x86_64 slice from the signed arm64
// default by its signature as well as by its CPU.
MachOShape x86Shape(bool signedToo = false) {
  MachOShape s;
  s.cpuType = kCpuX86_64;
  s.cpuSubtype = 3;
  s.codeSignature = signedToo;
  return s;
}

TEST(MachO, ReadsThinAndFatFiles) {
  MachOShape ios;
  ios.platform = kPlatformIos;
  // The older version command carries no platform field: the command itself means macOS. The
  // expected slice is therefore the same `x86` that the fat64 case uses.
  MachOShape legacy = x86Shape();
  legacy.platformCommand = kLcVersionMinMacos;
  // With the platform command left out, the reader must return an empty platform list and still
  // accept the file.
  MachOShape dylib;
  dylib.fileType = 6;
  dylib.platformCommand = 0;
  MachOShape i386;
  i386.cpuType = kCpuX86;
  i386.wide = false;
  // The 64-bit flag on CPU type 18 is what makes the name ppc64. Its header is stored big-endian,
  // so this case fails if the reader assumes the byte order of the machine it runs on.
  MachOShape powerPc;
  powerPc.cpuType = 18 | kCpuArch64;
  powerPc.bigEndian = true;
  powerPc.codeSignature = false;

  struct Slice {
    std::string arch;
    uint32_t fileType;
    std::vector<uint32_t> platforms;
    bool codeSignature;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool fat;
    std::vector<Slice> slices;
  };
  // Shared expectations, so a thin image and the same image inside a fat file must read alike.
  const Slice arm64{"arm64", kFileExecute, {kPlatformMacos}, true};
  const Slice x86{"x86_64", kFileExecute, {kPlatformMacos}, false};
  const std::vector<Case> cases = {
      {"thin arm64", thinMachO(), false, {arm64}},
      {"thin x86_64, LC_VERSION_MIN_MACOSX", thinMachO(legacy), false, {x86}},
      {"thin iOS", thinMachO(ios), false, {{"arm64", kFileExecute, {kPlatformIos}, true}}},
      {"thin dylib, no platform", thinMachO(dylib), false, {{"arm64", 6, {}, true}}},
      {"thin 32-bit", thinMachO(i386), false, {{"i386", kFileExecute, {kPlatformMacos}, true}}},
      {"thin big-endian",
       thinMachO(powerPc),
       false,
       {{"ppc64", kFileExecute, {kPlatformMacos}, false}}},
      {"fat", universalMachO(), true, {arm64, {"x86_64", kFileExecute, {kPlatformMacos}, true}}},
      {"fat64", fatMachO({thinMachO(), thinMachO(x86Shape())}, true), true, {arm64, x86}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachOFile file;
    MachOResult r = readMachO(c.bytes, file);
    EXPECT_EQ(r.status, MachOStatus::Read) << r.text;
    EXPECT_EQ(file.fat, c.fat);
    // Must stop the test on a mismatch, since the loop below indexes both lists with one counter.
    ASSERT_EQ(file.slices.size(), c.slices.size());
    for (size_t i = 0; i < c.slices.size(); ++i) {
      const MachOSlice& got = file.slices[i];
      EXPECT_EQ(machOArchName(got.cpuType, got.cpuSubtype), c.slices[i].arch);
      EXPECT_EQ(got.fileType, c.slices[i].fileType);
      EXPECT_EQ(got.platforms, c.slices[i].platforms);
      EXPECT_EQ(got.codeSignature, c.slices[i].codeSignature);
    }
  }
}

TEST(MachO, SaysWhatAFileIsWhenItIsNone) {
  // An empty text means the bytes are no Mach-O and no kind the reader has a name for. The ELF
  // magic is joined from two strings because a hex escape takes in every hex digit after it:
  // written as one literal, the E of ELF would become part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "an empty file"},
      {std::string(1, '\x7f') + "ELF\x02\x01\x01", "an ELF file"},
      {"#!/bin/sh\necho\n", "a script"},
      {"MZ\x90", "a Windows program"},
      {"PK\x03\x04", ""},
      {"\xfe\xed", ""},  // shorter than any magic
  };
  for (const auto& [bytes, what] : cases) {
    SCOPED_TRACE(what);
    MachOFile file;
    MachOResult r = readMachO(bytes, file);
    EXPECT_EQ(r.status, MachOStatus::NotMachO);
    EXPECT_EQ(r.text, what);
  }
}

// Every count, size and offset the file states, made to lie.
TEST(MachO, RefusesDamagedHeadersWhateverTheyClaim) {
  using Edit = std::function<void(std::string&)>;
  // The cases keep references to these images, so they must be declared before the table and
  // outlive it.
  const std::string fat = universalMachO();
  const std::string fat64 = fatMachO({thinMachO(), thinMachO(x86Shape())}, true);
  const std::string thin = thinMachO();
  // A fat header is 8 bytes and a 32-bit record 20: CPU type, subtype, offset at +8, size at +12,
  // alignment. All of these are big-endian whatever the slices use, hence putBe32 here and putLe32
  // for the thin edits.
  const size_t record2 = 8 + 20;  // the second fat record
  // In a fat64 record offset and size take 8 bytes each, at +8 and +16, with the high word first.
  // Writing 1 at +8 thus adds 4 GiB to the offset, which a reader looking at the low word alone
  // would miss.
  const size_t fat64Record1 = 8;
  struct Case {
    const char* name;
    const std::string& base;
    Edit edit;
    std::string text;
  };
  // Each edit breaks one claim and leaves the checks before it satisfied, so the text shows which
  // check refused the file. Slices and load commands are numbered from 1 in these messages.
  const std::vector<Case> cases = {
      {"fat, no slices", fat, [](std::string& b) { putBe32(b, 4, 0); },
       "the fat header lists no slices"},
      {"fat, huge slice count", fat, [](std::string& b) { putBe32(b, 4, 0xffffffff); },
       "the fat header lists 4294967295 slices, more than the 16 a universal file may hold"},
      {"fat, more records than the file has room for", fat,
       [](std::string& b) {
         // Sixteen is within the limit, so the count alone passes. The records would need 8 + 16 *
         // 20 = 328 bytes, but the file is cut to 308, room for 15.
         putBe32(b, 4, 16);
         b.resize(8 + 15 * 20);
       },
       "the fat header lists 16 slices, more than the file has room for"},
      {"fat, 17 records", fat, [](std::string& b) { putBe32(b, 4, 17); },
       "the fat header lists 17 slices, more than the 16 a universal file may hold"},
      // Each record read in full would cost the whole slice again.
      {"fat, 16 records of one slice", fat,
       [](std::string& b) {
         // Records 2 to 16 become copies of the first. They end at byte 328, well before the first
         // slice at 4096, so nothing but the overlap is wrong.
         putBe32(b, 4, 16);
         for (size_t i = 1; i < 16; ++i) b.replace(8 + i * 20, 20, b.substr(8, 20));
       },
       "slice 2 (arm64) overlaps slice 1 (arm64)"},
      {"fat, a slice inside another", fat,
       [&](std::string& b) {
         // Puts slice 2 at bytes 4160 to 4223, wholly within slice 1. Comparing the starts of
         // slices for equality would not find this.
         putBe32(b, record2 + 8, 4096 + 64);
         putBe32(b, record2 + 12, 64);
       },
       "slice 2 (x86_64) overlaps slice 1 (arm64)"},
      {"fat, only the header", fat, [](std::string& b) { b.resize(6); },
       "the fat header is cut short"},
      {"fat, slice past the end", fat, [&](std::string& b) { putBe32(b, record2 + 8, 0x7fff0000); },
       "slice 2 (x86_64) lies outside the file"},
      {"fat, slice too long", fat, [&](std::string& b) { putBe32(b, record2 + 12, 0xffffffff); },
       "slice 2 (x86_64) lies outside the file"},
      {"fat, slice over the fat header", fat, [&](std::string& b) { putBe32(b, record2 + 8, 0); },
       "slice 2 (x86_64) lies outside the file"},
      {"fat64, offset plus size wraps", fat64,
       [&](std::string& b) {
         // Sets the size to 2^64 - 4096. For a slice at offset 4096 the sum is exactly 2^64, which
         // wraps to 0 and would pass a plain comparison of offset plus size with the file's
         // length.
         putBe32(b, fat64Record1 + 16, 0xffffffff);
         putBe32(b, fat64Record1 + 20, 0xfffff000);
       },
       "slice 1 (arm64) lies outside the file"},
      {"fat64, offset beyond 4 GiB", fat64,
       [&](std::string& b) { putBe32(b, fat64Record1 + 8, 1); },
       "slice 1 (arm64) lies outside the file"},
      {"fat, record names another CPU", fat,
       [&](std::string& b) { putBe32(b, record2, kCpuArm64); },
       "slice 2 (arm64)'s own header says x86_64"},
      {"fat, slice is no Mach-O", fat, [](std::string& b) { putBe32(b, 4096, 0x7f454c46); },
       "slice 1 (arm64) does not start with a Mach-O header"},
      {"thin, header cut", thin, [](std::string& b) { b.resize(20); },
       "the file is cut short in its header"},
      {"thin, huge command count", thin,
       [](std::string& b) { putLe32(b, kCommandCount, 0xffffffff); },
       "the file's load command 3 lies past the load commands' end"},
      {"thin, commands past the end", thin,
       [](std::string& b) { putLe32(b, kCommandsSize, 0x10000); },
       "the file's load commands run past its end"},
      {"thin, command size 0", thin, [](std::string& b) { putLe32(b, kFirstCommand + 4, 0); },
       "the file's load command 1 has a bad size (0)"},
      {"thin, command size not a multiple of 8", thin,
       [](std::string& b) { putLe32(b, kFirstCommand + 4, 20); },
       "the file's load command 1 has a bad size (20)"},
      {"thin, command past the commands", thin,
       [](std::string& b) { putLe32(b, kSignatureCommand + 4, 24); },
       "the file's load command 2 runs past the load commands' end"},
      {"thin, build version too short", thin,
       [](std::string& b) {
         // Eight bytes hold just a command's type and size, so this is a legal size with no room
         // for a platform. The count drops to 1 so that the bytes after it are not taken for
         // further commands.
         putLe32(b, kFirstCommand + 4, 8);
         putLe32(b, kCommandCount, 1);
       },
       "the file's load command 1 is too short for a build version"},
      {"thin, signature offset past the end", thin,
       [](std::string& b) { putLe32(b, kSignatureCommand + 8, 0x100000); },
       "the file's code signature lies outside it"},
      {"thin, signature length past the end", thin,
       [](std::string& b) { putLe32(b, kSignatureCommand + 12, 0xffffffff); },
       "the file's code signature lies outside it"},
      {"thin, signature blob wrong", thin, [](std::string& b) { b[kSignatureBlob] = 0; },
       "the file's code signature does not start with a signature blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, because several share one base image.
    std::string bytes = c.base;
    c.edit(bytes);
    MachOFile file;
    MachOResult r = readMachO(bytes, file);
    EXPECT_EQ(r.status, MachOStatus::Damaged);
    EXPECT_EQ(r.text, c.text);
  }
}

// Run under the sanitizers this is where a read past a checked bound shows.
TEST(MachO, EveryTruncationAndEveryByteFlipIsReadSafely) {
  // Both container forms are walked, since the fat header and the thin header are parsed from
  // different fields.
  for (const std::string& whole : {universalMachO(), thinMachO()}) {
    for (size_t n = 0; n < whole.size(); ++n) {
      MachOFile file;
      // The prefix gets a buffer of its own, so a read past its end can leave that buffer instead
      // of landing unnoticed in the rest of `whole`.
      const std::string cut = whole.substr(0, n);
      EXPECT_NE(readMachO(cut, file).status, MachOStatus::Read) << "prefix of " << n << " bytes";
    }
    for (size_t at = 0; at < whole.size(); ++at) {
      // These values push a size or offset byte to its largest, to zero, and to just its top bit,
      // where signed and unsigned readings part.
      for (char flip : {'\xff', '\x00', '\x80'}) {
        std::string bytes = whole;
        bytes[at] = flip;
        MachOFile file;
        // The result is ignored on purpose: some changed bytes leave a valid file, others do not,
        // and this loop is about memory access alone.
        readMachO(bytes, file);
      }
    }
  }
}

}  // namespace

namespace {

// The one slice of a thin file, as read.
MachOSlice onlySlice(const std::string& bytes) {
  MachOFile file;
  MachOResult r = readMachO(bytes, file);
  EXPECT_EQ(r.status, MachOStatus::Read) << r.text;
  // A failed read has already been recorded above; the default slice lets the caller carry on
  // without indexing an empty list.
  return file.slices.empty() ? MachOSlice{} : file.slices[0];
}

// Each case names what a Mac would refuse at exec, or what says the program
// is not the one built: the verifier must say which.
TEST(CodeSignature, VerifiesEveryPageAndWhatTheSignatureSays) {
  using Edit = std::function<void(std::string&)>;
  // The default image has 6000 bytes of code in 4 KiB pages: page 1 is bytes 0 to 4095, page 2 the
  // shorter rest up to 5999.
  MachOShape plain;
  MachOShape sealed;
  // Adds a requirements blob whose hash the code directory holds. The signature's index then has
  // three 8-byte entries after its 12-byte header, so the code directory starts 36 bytes in; the
  // requirements edits below count from there.
  sealed.requirements = true;
  // Pages of 2^14 bytes, so all 6000 bytes of code fall into one page.
  sealed.pageShift = 14;
  MachOShape renamed;
  renamed.identifier = "a.out.tmp";
  MachOShape shortCover;
  // The hashes stay right for what they cover, but bytes 4096 to 5999 are left out. Matching
  // hashes alone must not be enough.
  shortCover.codeLimit = 4096;
  MachOShape shortSpace;
  shortSpace.signatureSpaceShort = 10;
  // Fields of the code directory, counted from its start: flags at +12, the number of page hashes
  // at +28. The hash type at +37 and the page size, as a power of two, at +39 are edited below by
  // their offsets.
  const size_t flags = kCodeDirectory + 12;
  const size_t codeSlots = kCodeDirectory + 28;
  // Flipping a bit changes the byte whatever it held, which storing a fixed value would not
  // ensure. The position is captured by value because the returned function outlives this call.
  auto flip = [](size_t at) { return [at](std::string& b) { b[at] ^= 0x01; }; };
  struct Case {
    const char* name;
    MachOShape shape;
    Edit edit;
    std::string problem;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid, 4 KiB pages", plain, nullptr, ""},
      {"valid, 16 KiB pages, requirements sealed", sealed, nullptr, ""},
      {"valid, unchecked flags changed", plain, flip(flags), ""},
      {"code byte flipped in page 2", plain, flip(5000), "page 2 of 2 does not match its hash"},
      {"header byte flipped", plain, flip(24), "page 1 of 2 does not match its hash"},
      {"both pages changed", plain,
       [](std::string& b) {
         // Byte 100 lies in page 1 and byte 4100 in page 2, so the message must give the number of
         // bad pages and name the first.
         b[100] ^= 1;
         b[4100] ^= 1;
       },
       "2 of 2 pages do not match their hashes, the first is page 1"},
      {"page hash flipped", plain, flip(kFirstPageHash + 31),
       "page 1 of 2 does not match its hash"},
      {"requirements flipped", sealed,
       [](std::string& b) { b[b.size() - 8 - 1] ^= 1; },  // the requirement set's count
       "the signature's requirements do not match their hash"},
      {"requirements unsealed", sealed,
       [](std::string& b) { putBe32(b, kSignatureBlob + 12 + 3 * 8 + 24, 0); },
       "the signature's requirements are not sealed"},
      {"requirements dropped", sealed,
       [](std::string& b) { putBe32(b, kSignatureBlob + 12 + 8, 0x20); },  // an unknown type now
       "the signature seals requirements it does not carry"},
      {"signature space too small", shortSpace, nullptr,
       "the signature is cut short: its blob claims " +
           std::to_string(thinMachO(plain).size() - kSignatureBlob) + " bytes, the space for it holds " +
           std::to_string(thinMachO(plain).size() - kSignatureBlob - 10)},
      {"code directory runs past the blob", plain,
       [](std::string& b) { putBe32(b, kCodeDirectory + 4, 0x10000); },
       "the signature's blob of type 0x0 runs past its end"},
      {"no code directory", plain, [](std::string& b) { putBe32(b, kSignatureBlob + 12, 5); },
       "the signature has no code directory"},
      {"wrong identifier", renamed, nullptr, "the signature names 'a.out.tmp', not 'a.out'"},
      {"code not covered", shortCover, nullptr,
       "the signature covers the code up to byte 4096, but the code runs up to byte 6000, where "
       "the signature starts"},
      {"one page hash too many", plain, [=](std::string& b) { putBe32(b, codeSlots, 3); },
       "the signature holds 3 page hashes for 2 pages of code"},
      {"SHA-1", plain, [](std::string& b) { b[kCodeDirectory + 37] = 1; },
       "the signature hashes with hash type 1 (32-byte hashes), not SHA-256"},
      {"64 KiB pages", plain, [](std::string& b) { b[kCodeDirectory + 39] = 16; },
       "the signature's page size is 2^16 bytes, not 4 or 16 KiB"},
      {"identifier unterminated", plain, [](std::string& b) { b.back() = 'x'; },
       "the signature's identifier runs past its code directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The edits must leave an image that readMachO still accepts, since onlySlice expects a
    // successful read; damage the reader itself refuses belongs in the header tests above.
    std::string bytes = thinMachO(c.shape);
    // A nullptr in the table becomes an empty function, which would throw if called.
    if (c.edit) c.edit(bytes);
    EXPECT_EQ(verifyCodeSignature(bytes, onlySlice(bytes), "a.out"), c.problem);
  }
  // Without a name to match, any identifier will do.
  const std::string other = thinMachO(renamed);
  EXPECT_EQ(verifyCodeSignature(other, onlySlice(other)), "");
}

TEST(CodeSignature, FindsTheSliceInAFatFile) {
  MachOShape arm64;
  arm64.identifier = "go-pilvaxInstall-mac";
  // Signature offsets inside a slice count from the slice's start, not the file's, so a verifier
  // that forgot to add the slice offset would fail here and pass with thin files.
  std::string fat = fatMachO({thinMachO(arm64), thinMachO(x86Shape())});
  MachOFile file;
  ASSERT_EQ(readMachO(fat, file).status, MachOStatus::Read);
  EXPECT_EQ(verifyCodeSignature(fat, file.slices[0], "go-pilvaxInstall-mac"), "");
  // Byte 5000 of the slice, hence page 2. The slice data read earlier stays usable because no
  // header changes.
  fat[file.slices[0].offset + 5000] ^= 1;
  EXPECT_EQ(verifyCodeSignature(fat, file.slices[0], "go-pilvaxInstall-mac"),
            "page 2 of 2 does not match its hash");
  // The unsigned slice gets its own answer, unaffected by the damage in its neighbour.
  EXPECT_EQ(verifyCodeSignature(fat, file.slices[1]), "there is no code signature");
}

// No byte of the code may change unnoticed, and no change to the signature
// may make the verifier read out of bounds (the sanitizer build shows it).
TEST(CodeSignature, EveryCodeByteIsCoveredAndEverySignatureByteReadSafely) {
  const std::string whole = thinMachO();
  for (size_t at = 0; at < whole.size(); ++at) {
    std::string bytes = whole;
    // The mask has bits set, so the byte is sure to differ from the original.
    bytes[at] ^= 0x41;
    MachOFile file;
    // A change the reader refuses has been noticed already. Skipping it also keeps slices[0] valid
    // below.
    if (readMachO(bytes, file).status != MachOStatus::Read) continue;
    const std::string problem = verifyCodeSignature(bytes, file.slices[0], "a.out");
    // Beyond the code lie signature bytes, some of which may change without a complaint, such as
    // the flags; for those the call just has to stay in bounds.
    if (at < kCodeSize) {
      EXPECT_NE(problem, "") << "byte " << at << " of the code";
    }
  }
}

}  // namespace

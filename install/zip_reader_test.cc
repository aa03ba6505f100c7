/*
 * Exercises the archive reader, mostly on archives that buildZip makes in memory, some sound and
 * some damaged in a chosen place. openBytes hands the bytes to a reader, readAll opens one entry
 * and drains it, and the tests compare the open result, the bytes delivered and the final stream
 * error as separate facts. Damage is made in two ways: by settings on the build description, or by
 * edits to the finished bytes at offsets the build reports in a ZipLayout. The directory tests
 * cover what open() accepts or refuses, the entry tests what shows only once an entry is opened or
 * read.
 */
#include "install/zip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "install/zip_format.h"
#include "release/zip_writer.h"

namespace {

using namespace zipfmt;

ZipStatus openBytes(ZipReader& reader, const std::string& bytes) {
  return reader.open(std::make_unique<MemorySource>(bytes));
}

struct ReadOutcome {
  // The result of openEntry alone. A stream can open cleanly and still end in a fault, which is
  // why `fault` is kept apart from it.
  ZipStatus open;
  std::string data;
  ZipError fault = ZipError::kNone;
};

// Reads entry i to its end in steps of `step` bytes. Also checks that the
// stream stays where it ended: 0 again after a clean end, -1 after a fault.
ReadOutcome readAll(ZipReader& reader, size_t i, size_t step = 4096) {
  ReadOutcome out;
  // The result is recorded but not acted on: reading goes on even after a refused open, so these
  // tests also require that such a stream yields no bytes and reports the refusal as its fault.
  out.open = reader.openEntry(i);
  std::vector<char> buf(step);
  ssize_t got;
  // Both 0 and -1 end the loop, and `got` keeps which one it was for the repeat read below.
  while ((got = reader.readEntry(buf.data(), buf.size())) > 0) {
    out.data.append(buf.data(), static_cast<size_t>(got));
  }
  out.fault = reader.streamStatus().error;
  EXPECT_EQ(reader.readEntry(buf.data(), buf.size()), got);
  EXPECT_EQ(reader.streamStatus().error, out.fault);
  return out;
}

// Deterministic bytes that deflate to about 40% of their size: large enough
// in compressed form to cross many input chunks and inflate windows.
std::string mixedBytes(size_t n) {
  std::string out;
  out.reserve(n);
  // The fixed seed makes each call start the same sequence, so a shorter result is a prefix of a
  // longer one.
  uint32_t state = 12345;
  while (out.size() < n) {
    state = state * 1103515245u + 12345u;
    // The top four bits are zero in about one step of 16. That step adds a 24-byte phrase and the
    // others one noisy byte, so 16 steps give about 24 + 15 = 39 bytes, of which the 15 noisy ones
    // hardly compress: 15/39 is about 38%.
    if ((state >> 28) == 0) {
      out += "mov r0, r1; add r2, r3; ";
    } else {
      out.push_back(static_cast<char>(state >> 16));
    }
  }
  // The last phrase can overshoot n by up to 23 bytes, so the surplus is cut off.
  out.resize(n);
  return out;
}

TEST(ZipReaderDirectory, ReadsEntriesInDirectoryOrderWithTheirFields) {
  // A symlink entry from a chosen host shows that the attributes are read from the directory
  // record and handed on unchanged.
  ZipBuildEntry link = zipSymlink("z-link", "target");
  link.host = kHostOsX;
  const std::string bytes =
      buildZip({zipFile("b.txt", "hello"), zipDirectory("a/"), zipStoredFile("\x01\xff name", ""), link});
  ZipReader reader;
  ASSERT_TRUE(openBytes(reader, bytes).ok());
  ASSERT_EQ(reader.entryCount(), 4u);
  EXPECT_EQ(reader.name(0), "b.txt");
  EXPECT_EQ(reader.name(1), "a/");
  // Names come back byte for byte: neither the control character nor 0xff, which cannot occur in
  // UTF-8, is replaced or refused.
  EXPECT_EQ(reader.name(2), "\x01\xff name");
  EXPECT_EQ(reader.name(3), "z-link");
  EXPECT_EQ(reader.entry(0).method, kMethodDeflate);
  EXPECT_EQ(reader.entry(0).uncompressedSize, 5u);
  // The high byte of "version made by" is the host system; the low byte is the ZIP version and is
  // not compared here.
  EXPECT_EQ(reader.entry(3).versionMadeBy >> 8, kHostOsX);
  // The Unix mode sits in the upper 16 bits: 0120000 marks a symlink and 0777 gives its
  // permissions.
  EXPECT_EQ(reader.entry(3).externalAttrs, 0120777u << 16);
}

TEST(ZipReaderDirectory, FindsTheEndRecordBehindCommentsAndUsesZip64Records) {
  ZipBuildOptions comment;
  // The end record is found by searching from the back, and the longest comment pushes it as far
  // from the end of the file as a comment can.
  comment.comment = std::string(kMaxComment, 'c');
  ZipBuildOptions zip64;
  zip64.zip64End = true;  // the classic end record's fields are saturated
  ZipBuildEntry big = zipFile("sized", "payload");
  big.zip64 = true;
  // Each archive holds the same single entry, so one set of checks serves all the cases. Trailing
  // bytes after a complete comment are accepted, whereas a comment length that reaches past the
  // end of the file is refused in the damage test below.
  struct Case {
    const char* title;
    std::string bytes;
  } cases[] = {
      {"longest comment", buildZip({zipFile("x", "payload")}, comment)},
      {"bytes after the comment", buildZip({zipFile("x", "payload")}) + "trailing"},
      {"zip64 end record", buildZip({zipFile("x", "payload")}, zip64)},
      {"zip64 extra fields", buildZip({big}, zip64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ZipReader reader;
    ASSERT_TRUE(openBytes(reader, c.bytes).ok());
    ASSERT_EQ(reader.entryCount(), 1u);
    ReadOutcome r = readAll(reader, 0);
    EXPECT_TRUE(r.open.ok());
    EXPECT_EQ(r.data, "payload");
    EXPECT_EQ(r.fault, ZipError::kNone);
  }
}

TEST(ZipReaderDirectory, ReadsAHundredThousandEntries) {
  std::vector<ZipBuildEntry> entries;
  // 100000 is more than the classic end record's 16-bit count can express (65535), so the total
  // cannot come from that field alone.
  for (int i = 0; i < 100000; ++i) entries.push_back(zipStoredFile("f" + std::to_string(i), ""));
  const std::string bytes = buildZip(entries);
  ZipReader reader;
  ASSERT_TRUE(openBytes(reader, bytes).ok());
  ASSERT_EQ(reader.entryCount(), 100000u);
  // The last name shows that the whole directory was walked in order, not just counted.
  EXPECT_EQ(reader.name(99999), "f99999");
  EXPECT_EQ(readAll(reader, 99999).fault, ZipError::kNone);
}

TEST(ZipReaderDirectory, RefusesDamagedEndRecordsAndDirectories) {
  ZipLayout layout;
  const std::string base = buildZip({zipFile("a.txt", "hello"), zipDirectory("b/")}, {}, &layout);
  ZipBuildOptions zip64Options;
  zip64Options.zip64End = true;
  ZipLayout zip64Layout;
  const std::string zip64 = buildZip({zipFile("a.txt", "hello")}, zip64Options, &zip64Layout);
  // The zip64 end record, its locator and the classic end record lie back to back, so both
  // positions follow from the classic record's offset by subtracting the fixed sizes.
  const size_t locator = zip64Layout.endOffset - zip64_locator::kSize;
  const size_t zip64End = locator - zip64_end::kSize;

  // Takes the archive by value, so each case damages its own copy and base and zip64 stay intact
  // for the others.
  auto patched = [](std::string bytes, std::function<void(std::string&)> f) {
    f(bytes);
    return bytes;
  };
  ZipBuildOptions badComment;
  badComment.comment = "abc";
  // Claims four bytes for a three-byte comment, so the comment would end one byte past the file.
  badComment.commentLength = 4;
  ZipBuildOptions comment;
  comment.comment = "a comment";
  const std::string commented = buildZip({zipFile("a", "x")}, comment);
  ZipBuildEntry shortExtra = zipFile("a", "hello");
  // A zip64 extra field (id 1) that declares four bytes of content. The length 8 is given because
  // the text contains NUL bytes, and the literal is split because "abcd" are hex digits that would
  // otherwise be taken into the \x00 escape.
  shortExtra.centralExtra = std::string(
      "\x01\x00\x04\x00"
      "abcd",
      8);
  ZipLayout shortExtraLayout;
  const std::string shortExtraBytes = buildZip({shortExtra}, {}, &shortExtraLayout);

  // Several cases are chosen for arithmetic. A count of 2^62 overflows 64 bits once multiplied by
  // a record size of four bytes or more. A directory offset of ~0 - 10 wraps to a small number
  // when the directory's size is added, so a bounds check that adds first would pass it.
  struct Case {
    const char* title;
    std::string bytes;
    ZipError error;
  } cases[] = {
      {"empty input", "", ZipError::kNotValid},
      {"shorter than an end record", base.substr(base.size() - end::kSize + 1),
       ZipError::kNotValid},
      {"not an archive", std::string(1000, 'x'), ZipError::kNotValid},
      {"end signature damaged", patched(base, [&](std::string& b) { b[layout.endOffset] = 'Q'; }),
       ZipError::kNotValid},
      {"comment length past the end", buildZip({zipFile("a", "x")}, badComment),
       ZipError::kInvalidCommentLength},
      {"comment cut short", commented.substr(0, commented.size() - 2),
       ZipError::kInvalidCommentLength},
      {"directory offset past the end",
       patched(base,
               [&](std::string& b) {
                 // One past the end of the file, the smallest offset that lies outside it.
                 putLe32(b, layout.endOffset + end::kDirectoryOffset,
                         static_cast<uint32_t>(b.size() + 1));
               }),
       ZipError::kNotValid},
      {"directory size past the end",
       patched(base,
               [&](std::string& b) {
                 // Huge, but below the all-ones value that would send the reader to zip64 records,
                 // so the classic field itself has to be refused.
                 putLe32(b, layout.endOffset + end::kDirectorySize, 0xfffffff0u);
               }),
       ZipError::kNotValid},
      {"more entries than the directory holds",
       patched(base,
               [&](std::string& b) {
                 // Also kept below the all-ones marker. Both counts are changed together so that
                 // they agree with each other and only the directory's real size, two records,
                 // contradicts them.
                 putLe16(b, layout.endOffset + end::kEntries, 0xfffe);
                 putLe16(b, layout.endOffset + end::kEntriesOnDisk, 0xfffe);
               }),
       ZipError::kNotValid},
      {"count one beyond the records",
       patched(base, [&](std::string& b) { putLe16(b, layout.endOffset + end::kEntries, 3); }),
       ZipError::kNotValid},
      {"zip64 count in the quintillions",
       patched(zip64,
               [&](std::string& b) { putLe64(b, zip64End + zip64_end::kEntries, 1ull << 62); }),
       ZipError::kNotValid},
      {"zip64 directory offset wraps around",
       patched(
           zip64,
           [&](std::string& b) { putLe64(b, zip64End + zip64_end::kDirectoryOffset, ~0ull - 10); }),
       ZipError::kNotValid},
      {"zip64 locator points past the end",
       patched(zip64,
               [&](std::string& b) { putLe64(b, locator + zip64_locator::kEndOffset, ~0ull); }),
       ZipError::kNotValid},
      {"zip64 locator points at something else",
       patched(zip64, [&](std::string& b) { putLe64(b, locator + zip64_locator::kEndOffset, 0); }),
       ZipError::kNotValid},
      {"directory record signature damaged",
       patched(base, [&](std::string& b) { b[layout.centralOffsets[1]] = 'Q'; }),
       ZipError::kNotValid},
      {"name runs past the directory",
       patched(base,
               [&](std::string& b) {
                 // The second record is the last in the directory, so a name of 65535 bytes has
                 // nowhere to go but past its end.
                 putLe16(b, layout.centralOffsets[1] + central::kNameLength, 0xffff);
               }),
       ZipError::kNotValid},
      {"zip64 extra too short for a saturated size",
       patched(shortExtraBytes,
               [&](std::string& b) {
                 // The all-ones size says that the real value is an 8-byte number in the zip64
                 // extra field, but the field built above holds only four bytes.
                 putLe32(b, shortExtraLayout.centralOffsets[0] + central::kUncompressedSize,
                         kSaturated32);
               }),
       ZipError::kNotValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ZipReader reader;
    EXPECT_EQ(openBytes(reader, c.bytes).error, c.error);
    // A failed open must leave no entries behind, even when the damage comes after records that
    // were sound.
    EXPECT_EQ(reader.entryCount(), 0u);
  }
}

class FailingSource : public ZipSource {
 public:
  // Large enough to hold an end record, so the archive is not turned down for its size before the
  // first read is tried.
  uint64_t size() const override { return 4096; }
  ssize_t readAt(uint64_t, void*, size_t) override {
    // errno carries the cause to the reader, which the test below expects to find again in the
    // error text.
    errno = EIO;
    return -1;
  }
};

TEST(ZipReaderDirectory, ReportsOpenAndReadErrorsWithThePath) {
  ZipReader reader;
  // The length 11 keeps the NUL inside the string; without it the path would end at "dir/a". A
  // path like this must be refused, not cut at the NUL and opened as some other file.
  ZipStatus nul = reader.open(std::string("dir/a\0b.zip", 11));
  // The path in the message is the one given to zipErrorText, here "P", not the one that was
  // opened.
  EXPECT_EQ(zipErrorText(nul, "P"), "open P: invalid argument");
  ZipStatus missing = reader.open("no/such/archive.zip");
  EXPECT_EQ(zipErrorText(missing, "P"), "open P: no such file or directory");
  // The same reader is used for all three attempts, so a failed open must not stop a later one.
  // The wording also has to tell a failure to open from a failure to read.
  ZipStatus failing = reader.open(std::make_unique<FailingSource>());
  EXPECT_EQ(zipErrorText(failing, "P"), "read P: input/output error");
}

// One archive per case (the entry first unless noted), damaged as needed.
struct EntryCase {
  const char* title;
  std::string bytes;
  // What openEntry returns. Opening the archive itself succeeds in each case, since the damage
  // concerns one entry and not the directory's structure.
  ZipError openError;
  std::string data;  // what the stream yields
  // The stream's error after its last read. Where openEntry is refused this is the same error
  // again.
  ZipError fault;
  bool dataIsPrefix = false;  // the stream yields `data` and then more
};

std::vector<EntryCase> entryCases() {
  // Edits the finished bytes, for fields that are easiest to reach by offset; `with` below changes
  // the description before the archive is built.
  auto patchedEntry = [](ZipBuildEntry e, std::function<void(std::string&, const ZipLayout&)> f) {
    ZipLayout layout;
    std::string bytes = buildZip({e}, {}, &layout);
    f(bytes, layout);
    return bytes;
  };
  auto with = [](ZipBuildEntry e, std::function<void(ZipBuildEntry&)> f) {
    f(e);
    return buildZip({e});
  };
  const std::string big = mixedBytes(300 * 1000);
  // The local header is 30 bytes and the name one, hence 31. The case that runs out of deflate
  // data takes 40000 compressed bytes from there, about a third of the stream.
  const std::string deflatedBig = buildZip({zipFile("x", big)});  // header, then data at 31

  // Faults in the content leave the open result at kNone: the bytes are delivered first and the
  // verdict comes at the end, so a caller may not rely on data before the stream has ended
  // cleanly. Surplus data is cut at the recorded size, so ten bytes recorded as four yield "0123"
  // and then a length mismatch. In "\x07garbage" the low three bits of the first byte announce a
  // final block of type 3, which deflate reserves, so decoding fails before any output.
  return {
      {"stored", buildZip({zipStoredFile("x", "hello")}), ZipError::kNone, "hello", ZipError::kNone},
      {"deflated", buildZip({zipFile("x", "hello hello hello")}), ZipError::kNone,
       "hello hello hello", ZipError::kNone},
      {"empty stored", buildZip({zipStoredFile("x", "")}), ZipError::kNone, "", ZipError::kNone},
      {"empty deflated", buildZip({zipFile("x", "")}), ZipError::kNone, "", ZipError::kNone},
      {"data descriptor, deflated",
       with(zipFile("x", "described"), [](ZipBuildEntry& e) { e.dataDescriptor = true; }),
       ZipError::kNone, "described", ZipError::kNone},
      {"data descriptor, stored",
       with(zipStoredFile("x", "described"), [](ZipBuildEntry& e) { e.dataDescriptor = true; }),
       ZipError::kNone, "described", ZipError::kNone},
      {"zip64 sizes with a data descriptor",
       with(zipFile("x", "wide"),
            [](ZipBuildEntry& e) {
              // Wide sizes also widen the data descriptor's size fields, so the two settings are
              // tested together.
              e.zip64 = true;
              e.dataDescriptor = true;
            }),
       ZipError::kNone, "wide", ZipError::kNone},
      {"local extra field the directory lacks",
       with(zipStoredFile("x", "hello"), [](ZipBuildEntry& e) { e.localExtra = std::string(300, 'e'); }),
       ZipError::kNone, "hello", ZipError::kNone},
      {"directory extra field the local header lacks",
       with(zipFile("x", "hello"),
            [](ZipBuildEntry& e) { e.centralExtra = std::string(1000, 'e'); }),
       ZipError::kNone, "hello", ZipError::kNone},
      {"unsupported method", with(zipStoredFile("x", "hello"), [](ZipBuildEntry& e) { e.method = 12; }),
       ZipError::kUnsupportedMethod, "", ZipError::kUnsupportedMethod},
      {"bad local signature",
       with(zipFile("x", "hello"), [](ZipBuildEntry& e) { e.localSignature = 0x04034b51; }),
       ZipError::kNotValid, "", ZipError::kNotValid},
      {"local header offset past the end",
       patchedEntry(zipStoredFile("x", "hello"),
                    [](std::string& b, const ZipLayout& l) {
                      // The header would begin exactly at the end of the file, with no byte of it
                      // present.
                      putLe32(b, l.centralOffsets[0] + central::kLocalOffset,
                              static_cast<uint32_t>(b.size()));
                    }),
       ZipError::kNotValid, "", ZipError::kNotValid},
      {"local header cut by the end of the file",
       patchedEntry(zipStoredFile("x", "hello"),
                    [](std::string& b, const ZipLayout& l) {
                      // Leaves 10 bytes where a local header needs 30.
                      putLe32(b, l.centralOffsets[0] + central::kLocalOffset,
                              static_cast<uint32_t>(b.size() - 10));
                    }),
       ZipError::kNotValid, "", ZipError::kNotValid},
      {"wrong crc, stored", with(zipStoredFile("x", "hello"), [](ZipBuildEntry& e) { e.crc = 1; }),
       ZipError::kNone, "hello", ZipError::kChecksumMismatch},
      {"wrong crc, deflated", with(zipFile("x", "hello"), [](ZipBuildEntry& e) { e.crc = 1; }),
       ZipError::kNone, "hello", ZipError::kChecksumMismatch},
      {"surplus stored data",
       with(zipStoredFile("x", "0123456789"), [](ZipBuildEntry& e) { e.uncompressedSize = 4; }),
       ZipError::kNone, "0123", ZipError::kLengthMismatch},
      {"surplus deflated data",
       with(zipFile("x", "0123456789"), [](ZipBuildEntry& e) { e.uncompressedSize = 4; }),
       ZipError::kNone, "0123", ZipError::kLengthMismatch},
      {"surplus of a large deflated entry",
       with(zipFile("x", big), [](ZipBuildEntry& e) { e.uncompressedSize = 200 * 1000 + 1; }),
       ZipError::kNone, big.substr(0, 200 * 1000 + 1), ZipError::kLengthMismatch},
      {"stored data shorter than recorded",
       with(zipStoredFile("x", "0123456789"), [](ZipBuildEntry& e) { e.payload = "01234"; }),
       ZipError::kNone, "01234", ZipError::kLengthMismatch},
      {"deflate stream ends before the recorded size",
       with(zipFile("x", "0123456789"), [](ZipBuildEntry& e) { e.uncompressedSize = 20; }),
       ZipError::kNone, "0123456789", ZipError::kLengthMismatch},
      {"damaged deflate data",
       with(zipFile("x", "hello"), [](ZipBuildEntry& e) { e.payload = "\x07garbage"; }),
       ZipError::kNone, "", ZipError::kDataError},
      {"deflate data runs out inside the recorded size",
       with(zipFile("x", big),
            [&](ZipBuildEntry& e) { e.payload = deflatedBig.substr(31, 40000); }),
       ZipError::kNone, big.substr(0, 1000), ZipError::kDataError, true},
  };
}

TEST(ZipReaderEntries, StreamsEachEntryAndReportsItsFaults) {
  for (const EntryCase& c : entryCases()) {
    SCOPED_TRACE(c.title);
    ZipReader reader;
    ASSERT_TRUE(openBytes(reader, c.bytes).ok());
    ReadOutcome r = readAll(reader, 0);
    EXPECT_EQ(r.open.error, c.openError);
    if (c.dataIsPrefix) {
      // How much comes out before a cut deflate stream fails depends on how the input is split up,
      // so only the beginning is compared.
      EXPECT_EQ(r.data.substr(0, c.data.size()), c.data);
    } else {
      EXPECT_EQ(r.data, c.data);
    }
    EXPECT_EQ(r.fault, c.fault);
  }
}

// The entry's records point at `offset` and it writes nothing of its own.
ZipBuildEntry pointingAt(ZipBuildEntry e, uint64_t offset) {
  // Offset 0 is the first entry's local header, since the archives built here start with it.
  e.localOffset = offset;
  return e;
}

// The local header and data of a one-entry archive: bytes to hide elsewhere.
std::string localRecordOf(const ZipBuildEntry& e) {
  ZipLayout layout;
  const std::string bytes = buildZip({e}, {}, &layout);
  // With a single entry, whatever precedes the directory is that entry's local header, name and
  // data.
  return bytes.substr(0, static_cast<size_t>(layout.directoryOffset));
}

// The rule under test is that an entry's data must end before the next local header or the
// directory begins, and that no two entries share a header. Each offender is refused at openEntry,
// while the archive still opens and its other entries stay readable.
TEST(ZipReaderEntries, RefusesDataThatReachesIntoOtherRecords) {
  struct Expect {
    ZipError open;
    std::string data;  // when it opens
  };
  const Expect refused{ZipError::kNotValid, ""};
  // Overrides only the recorded sizes and leaves the payload as it is. A compressed size of 11 for
  // ten bytes therefore reaches one byte into whatever follows.
  auto sized = [](ZipBuildEntry e, uint64_t compressed, uint64_t uncompressed) {
    e.compressedSize = compressed;
    e.uncompressedSize = uncompressed;
    return e;
  };
  auto described = [](ZipBuildEntry e) {
    e.dataDescriptor = true;
    return e;
  };
  ZipBuildEntry wideExtra = zipStoredFile("a", "first");
  // The local header does not carry these 1000 bytes. A reader that placed the data by the
  // directory's lengths would look 1000 bytes too far.
  wideExtra.centralExtra = std::string(1000, 'e');

  // A sound local header and data hidden where no entry's data may be: in a
  // directory record's extra field, and in the end record's comment. The
  // offsets come from a first build; the second lays out the same bytes.
  const ZipBuildEntry hidden = zipStoredFile("h", "hidden");
  ZipBuildEntry inDirectory = hidden;
  inDirectory.centralExtra = localRecordOf(hidden);
  ZipLayout first;
  // The 0 is a placeholder. The local offset is a fixed-width field, so filling in the real one
  // later moves nothing.
  buildZip({zipStoredFile("a", "own"), pointingAt(inDirectory, 0)}, {}, &first);
  // Past the record's fixed part and the one-byte name "h" lies the extra field, where the hidden
  // header starts.
  const uint64_t inDirectoryAt = first.centralOffsets[1] + central::kSize + 1;
  ZipBuildOptions commented;
  commented.comment = localRecordOf(hidden);
  buildZip({zipStoredFile("a", "own"), pointingAt(hidden, 0)}, commented, &first);
  // The comment starts right after the end record's fixed part.
  const uint64_t inCommentAt = first.endOffset + end::kSize;

  // An entry whose stored data is, byte for byte, another entry's local
  // header and data; that inner entry stands alone and is read.
  const ZipBuildEntry inner = zipStoredFile("inner", "x");
  const ZipBuildEntry outer = zipStoredFile("outer", localRecordOf(inner));
  // The outer entry's data begins after its header and five-byte name, at 30 + 5 = 35. The outer
  // entry is refused because another header starts inside its data; the inner one has no other
  // record inside its own range.
  const uint64_t innerAt = local::kSize + outer.name.size();

  // Adding 2^62 to a small offset does not wrap in 64 bits, so these entries must fail by
  // comparison with the space they have, not by overflow.
  const uint64_t huge = uint64_t{1} << 62;
  struct Case {
    const char* title;
    std::string bytes;
    std::vector<Expect> entries;
  } cases[] = {
      {"two records share one local header",
       buildZip({zipStoredFile("a", "shared"), pointingAt(zipStoredFile("b", "shared"), 0),
                 zipStoredFile("c", "own")}),
       {refused, refused, {ZipError::kNone, "own"}}},
      {"data one byte into the next local header",
       buildZip({sized(zipStoredFile("a", "0123456789"), 11, 10), zipStoredFile("b", "next")}),
       {refused, {ZipError::kNone, "next"}}},
      {"data one byte into the directory",
       buildZip({zipStoredFile("a", "own"), sized(zipStoredFile("b", "x"), 2, 1)}),
       {{ZipError::kNone, "own"}, refused}},
      {"a local header inside a directory record",
       buildZip({zipStoredFile("a", "own"), pointingAt(inDirectory, inDirectoryAt)}),
       {{ZipError::kNone, "own"}, refused}},
      {"a local header inside the end record's comment",
       buildZip({zipStoredFile("a", "own"), pointingAt(hidden, inCommentAt)}, commented),
       {{ZipError::kNone, "own"}, refused}},
      {"a local header inside another entry's data",
       buildZip({outer, pointingAt(inner, innerAt)}),
       {refused, {ZipError::kNone, "x"}}},
      {"stored entries declaring 2^62 bytes",
       buildZip({sized(zipStoredFile("a", "a"), huge, huge), sized(zipStoredFile("b", "b"), huge, huge),
                 sized(zipStoredFile("c", "c"), huge, huge), zipStoredFile("d", "own")}),
       {refused, refused, refused, {ZipError::kNone, "own"}}},
      {"data descriptors between entries",
       buildZip({described(zipFile("a", "deflated")), described(zipStoredFile("b", "stored")),
                 zipFile("c", "plain")}),
       {{ZipError::kNone, "deflated"}, {ZipError::kNone, "stored"}, {ZipError::kNone, "plain"}}},
      {"the local header's lengths place the data, not the directory's",
       buildZip({wideExtra, zipStoredFile("b", "second")}),
       {{ZipError::kNone, "first"}, {ZipError::kNone, "second"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ZipReader reader;
    ASSERT_TRUE(openBytes(reader, c.bytes).ok());
    ASSERT_EQ(reader.entryCount(), c.entries.size());
    // One reader goes through all the entries, so a refused entry must not spoil the ones after
    // it.
    for (size_t i = 0; i < c.entries.size(); ++i) {
      SCOPED_TRACE(reader.name(i));
      ReadOutcome r = readAll(reader, i);
      EXPECT_EQ(r.open.error, c.entries[i].open);
      EXPECT_EQ(r.data, c.entries[i].data);
    }
  }
}

// Zeros deflate about a thousand to one; twenty records over one such
// stream would make a 100 KB archive yield 2 GB.
TEST(ZipReaderEntries, RefusesTwentyRecordsOverOneStream) {
  const size_t kChunk = 1 << 20;
  const size_t kChunks = 100;
  const std::vector<char> zeros(kChunk, 0);
  z_stream zs{};
  // The negative window size asks zlib for raw deflate without its header and trailer, the form a
  // ZIP entry holds.
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string stream;
  std::vector<char> out(64 * 1024);
  uLong crc = crc32(0, Z_NULL, 0);
  for (size_t i = 0; i < kChunks; ++i) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), kChunk);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = kChunk;
    // Only the last chunk finishes the stream. Until then deflate may hold output back, and a
    // later call delivers it.
    const int flush = i + 1 == kChunks ? Z_FINISH : Z_NO_FLUSH;
    int ret;
    // Repeats while input is left and, on the last chunk, until Z_STREAM_END, because a single
    // call may fill the output buffer before it is done.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      ret = deflate(&zs, flush);
      stream.append(out.data(), out.size() - zs.avail_out);
    } while (zs.avail_in > 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
  }
  deflateEnd(&zs);

  ZipBuildEntry bomb = zipFile("b00", "");
  // The ready-made stream takes the place of the payload, so the checksum and size of the data it
  // inflates to must be set by hand.
  bomb.payload = stream;
  bomb.crc = static_cast<uint32_t>(crc);
  bomb.uncompressedSize = kChunk * kChunks;
  std::vector<ZipBuildEntry> entries = {bomb};
  for (int i = 1; i < 20; ++i) {
    ZipBuildEntry copy = pointingAt(bomb, 0);
    // Adding 100 and dropping the first digit pads the number: 1 becomes "101" and then "b01".
    copy.name = "b" + std::to_string(100 + i).substr(1);
    entries.push_back(copy);
  }
  const std::string bytes = buildZip(entries);
  // Shows that the stream is stored once and that the nineteen further records add little.
  ASSERT_LT(bytes.size(), 150u * 1000);

  ZipReader reader;
  ASSERT_TRUE(openBytes(reader, bytes).ok());
  uint64_t claimed = 0;
  for (size_t i = 0; i < reader.entryCount(); ++i) {
    claimed += reader.entry(i).uncompressedSize;
    // The first record is refused too, although the stream was written for it: once a header is
    // shared, none of its users may be read.
    EXPECT_EQ(reader.openEntry(i).error, ZipError::kNotValid) << reader.name(i);
  }
  // Twenty records of 100 MiB claim 2097152000 bytes, just above this limit.
  EXPECT_GT(claimed, 2000u * 1000 * 1000);
}

TEST(ZipReaderEntries, LargeEntriesSurviveEveryReadSize) {
  const std::string big = mixedBytes(3 * 1000 * 1000 + 7);
  ZipBuildEntry described = zipFile("described", big);
  described.dataDescriptor = true;
  const std::string bytes = buildZip({zipFile("deflated", big), zipStoredFile("stored", big), described});
  ASSERT_LT(bytes.size(), 3 * big.size());  // the deflated copies are smaller
  // A step far smaller than the entry, one just past a multiple of 64 KiB so that reads do not
  // line up with round buffer sizes, and one of 4 MiB that could take the whole entry at once.
  for (size_t step : {size_t{1000}, size_t{3 * 65536 + 1}, size_t{1} << 22}) {
    SCOPED_TRACE(step);
    ZipReader reader;
    ASSERT_TRUE(openBytes(reader, bytes).ok());
    for (size_t i = 0; i < reader.entryCount(); ++i) {
      ReadOutcome r = readAll(reader, i, step);
      EXPECT_EQ(r.fault, ZipError::kNone) << reader.name(i);
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
      EXPECT_TRUE(r.data == big) << reader.name(i);
    }
  }
}

TEST(ZipReaderEntries, AnAbandonedStreamLeavesNothingBehind) {
  const std::string first = mixedBytes(500 * 1000);
  // Shares its first 200000 bytes with `first`, as both come from the same sequence. Input or
  // output left over from the first entry would shift these bytes or break the checksum.
  const std::string second = mixedBytes(200 * 1000) + "second";
  const std::string bytes =
      buildZip({zipFile("first", first), zipFile("second", second), zipStoredFile("third", "third")});
  ZipReader reader;
  ASSERT_TRUE(openBytes(reader, bytes).ok());
  ASSERT_TRUE(reader.openEntry(0).ok());
  char buf[1000];
  // Takes at most 1000 of 500000 bytes, so the deflate stream is left in the middle.
  ASSERT_GT(reader.readEntry(buf, sizeof buf), 0);

  ReadOutcome r = readAll(reader, 1);
  EXPECT_EQ(r.fault, ZipError::kNone);
  EXPECT_TRUE(r.data == second);
  EXPECT_EQ(readAll(reader, 2).data, "third");
  // Opening the abandoned entry again must start it from its first byte, not where the earlier
  // read stopped.
  r = readAll(reader, 0);
  EXPECT_EQ(r.fault, ZipError::kNone);
  EXPECT_TRUE(r.data == first);
}

}  // namespace

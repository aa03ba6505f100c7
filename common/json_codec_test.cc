/*
 * Feeds literal documents to the JSON decoder and checks both the verdict and what the target
 * strings hold afterwards. Table rows go through runDecodeCases, which decodes a document into a
 * fresh record and compares the whole record, so a member touched by mistake fails the case just
 * like one that was missed. Other tests call the decoder directly for other record types, string
 * contents, truncated input and very large input. Encoder output is compared byte for byte and
 * then decoded again, which ties the two directions together.
 */
#include "common/json_codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/records.h"

namespace {

// Members that a case leaves alone keep this value, so "unchanged" and
// "assigned an empty string" tell apart.
const std::string kOld = "old";

parameter oldParameter() { return {kOld, kOld, kOld, kOld, kOld}; }

// Uses EXPECT rather than ASSERT, so one failing case reports every member that differs. A member
// added to the record has to be added here too, or a wrong value in it goes unnoticed.
void expectSame(const parameter& want, const parameter& got) {
  EXPECT_EQ(want.Dir, got.Dir);
  EXPECT_EQ(want.Keystore, got.Keystore);
  EXPECT_EQ(want.Password, got.Password);
  EXPECT_EQ(want.Port, got.Port);
  EXPECT_EQ(want.Wsport, got.Wsport);
}

void expectSame(const startupParameter& want, const startupParameter& got) {
  EXPECT_EQ(want.Dir, got.Dir);
  EXPECT_EQ(want.ChainNode, got.ChainNode);
  EXPECT_EQ(want.Address, got.Address);
  EXPECT_EQ(want.Bootnodes, got.Bootnodes);
  EXPECT_EQ(want.Port, got.Port);
  EXPECT_EQ(want.Wsport, got.Wsport);
}

// Turns a verdict into text so that a failed comparison prints a readable name. The switch has no
// default, which lets a compiler warn when an enumerator is added; until it gets a case here, it
// would show as "?".
const char* verdictName(JsonVerdict v) {
  switch (v) {
    case JsonVerdict::Fitting:
      return "Fitting";
    case JsonVerdict::Malformed:
      return "Malformed";
    case JsonVerdict::TypeMismatch:
      return "TypeMismatch";
  }
  return "?";
}

struct DecodeCase {
  // A std::string rather than a char pointer, since some documents contain a NUL byte.
  std::string doc;
  JsonVerdict verdict;
  // The complete record after decoding, kept values included. The tables fill it by position, in
  // the order of the keys dir, privatekey, Password, port, wsport.
  parameter want;
};

void runDecodeCases(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.doc);
    // A new record for each case, so nothing assigned by one document can hide a missed assignment
    // in the next.
    parameter got = oldParameter();
    EXPECT_STREQ(verdictName(c.verdict), verdictName(decodeJson(c.doc, got)));
    expectSame(c.want, got);
  }
}

const JsonVerdict kFit = JsonVerdict::Fitting;
const JsonVerdict kBad = JsonVerdict::Malformed;
const JsonVerdict kType = JsonVerdict::TypeMismatch;

// Many rows put a good "dir" member before the fault, as in a valid "ok" followed by the number
// 01. A decoder that assigned members while still checking the form would leave "ok" in Dir and
// fail here, so the form of the whole document has to be settled before the first assignment.
TEST(JsonDecode, MalformedDocumentsAssignNothing) {
  const parameter untouched = oldParameter();
  std::vector<DecodeCase> cases;
  for (const char* doc : {
           "",
           " \t\r\n",
           "\xEF\xBB\xBF{\"dir\":\"a\"}",
           "{\"dir\":\"a\",}",
           "{\"x\":[1,],\"dir\":\"a\"}",
           "{\"dir\":\"a\",,\"port\":\"1\"}",
           "{\"dir\":\"a\"} x",
           "{\"dir\":\"a\"}{}",
           "{\"dir\":\"a\"}\f",
           "{\"dir\":\"a\"",
           "{\"dir\":\"a}",
           "{\"dir\" \"a\"}",
           "{dir:\"a\"}",
           "{'dir':'a'}",
           "{\"dir\":\"a\" \"port\":\"1\"}",
           "{\"dir\":\"\\x\"}",
           "{\"dir\":\"\\U0041\"}",
           "{\"dir\":\"\\u12\"}",
           "{\"dir\":\"\\u12G4\"}",
           "{\"dir\":\"a\\\"}",
           "{\"dir\":\"a\tb\"}",
           "{\"dir\":\"a\nb\"}",
           "{\"x\":\"\x01\",\"dir\":\"a\"}",
           "{\"x\":\"\x1f\",\"dir\":\"a\"}",
           "{\"dir\":\"ok\",\"x\":01}",
           "{\"dir\":\"ok\",\"x\":-01}",
           "{\"dir\":\"ok\",\"x\":-}",
           "{\"dir\":\"ok\",\"x\":+1}",
           "{\"dir\":\"ok\",\"x\":.5}",
           "{\"dir\":\"ok\",\"x\":1.}",
           "{\"dir\":\"ok\",\"x\":1e}",
           "{\"dir\":\"ok\",\"x\":1e+}",
           "{\"dir\":\"ok\",\"x\":0x10}",
           "{\"dir\":\"ok\",\"x\":tru}",
           "{\"dir\":\"ok\",\"x\":True}",
           "{\"dir\":\"ok\",\"x\":nul}",
           "{\"dir\":\"ok\",\"x\":[1 2]}",
           "{\"dir\":\"ok\",\"x\":[1}",
           "{\"dir\":\"ok\",\"x\":{\"a\"}}",
           "{\"dir\":\"ok\",\"x\":{\"a\":1]}",
           "{\"dir\":\"ok\",\"x\":{1:2}}",
           "]",
           "{\"dir\":\"ok\"}]",
       }) {
    // The conversion from a char pointer stops at the first NUL, which is why the two NUL
    // documents are added separately below.
    cases.push_back({doc, kBad, untouched});
  }
  // A NUL byte, raw in a string and outside one.
  cases.push_back({std::string("{\"dir\":\"a\0\"}", 12), kBad, untouched});
  // The explicit length of 12 counts the 11 visible bytes and the NUL. Without it the string would
  // end before the NUL and hold a well-formed document.
  cases.push_back({std::string("{\"dir\":\"a\"}\0", 12), kBad, untouched});
  runDecodeCases(cases);
}

// These documents are all well formed, so the verdict is about type and not form. A top-level null
// fits and assigns nothing, just like an empty object, and a "dir" inside an array is not taken
// for a member of the record.
TEST(JsonDecode, TopLevelOtherThanAnObject) {
  const parameter untouched = oldParameter();
  runDecodeCases({
      {"[]", kType, untouched},
      {"[{\"dir\":\"a\"}]", kType, untouched},
      {"\"dir\"", kType, untouched},
      {"30315", kType, untouched},
      {"true", kType, untouched},
      {"false", kType, untouched},
      {"null", kFit, untouched},
      {" \n{} \r\n\t", kFit, untouched},
  });
}

// The verdict and the assignments are independent: after a true in "dir" the result is
// TypeMismatch, yet the later "port" is still assigned. Only a number as the direct value of a
// matched member ends decoding, so its position decides what is kept: with "port":30315 in fourth
// place the three members before it are assigned, in first place none are.
TEST(JsonDecode, MembersAndTheirValues) {
  runDecodeCases({
      {"{\"dir\":\"/opt/node/\",\"privatekey\":\"k.json\",\"Password\":\"pw\",\"port\":\"1\","
       "\"wsport\":\"2\"}",
       kFit,
       {"/opt/node/", "k.json", "pw", "1", "2"}},
      {" { \"dir\" : \" /opt/ \" ,\n\"port\"\t:\r\"\" } ", kFit, {" /opt/ ", kOld, kOld, "", kOld}},
      // A number in a matched member stops everything after it.
      {"{\"dir\":\"d\",\"privatekey\":\"k\",\"Password\":\"p\",\"port\":30315,\"wsport\":\"8545\"}",
       kType,
       {"d", "k", "p", kOld, kOld}},
      {"{\"port\":30315,\"dir\":\"d\",\"privatekey\":\"k\",\"Password\":\"p\"}", kType,
       oldParameter()},
      {"{\"dir\":\"d\",\"wsport\":-1.5e+3,\"port\":\"1\"}", kType, {"d", kOld, kOld, kOld, kOld}},
      {"{\"dir\":\"d\",\"wsport\":0,\"port\":\"1\"}", kType, {"d", kOld, kOld, kOld, kOld}},
      // ...but not inside a skipped value.
      {"{\"x\":30315,\"dir\":\"d\"}", kFit, {"d", kOld, kOld, kOld, kOld}},
      {"{\"dir\":[30315],\"port\":\"1\"}", kType, {kOld, kOld, kOld, "1", kOld}},
      {"{\"dir\":{\"port\":1},\"port\":\"1\"}", kType, {kOld, kOld, kOld, "1", kOld}},
      // Null leaves the member alone; other types do too and decoding goes on.
      {"{\"dir\":null,\"port\":\"1\"}", kFit, {kOld, kOld, kOld, "1", kOld}},
      {"{\"dir\":true,\"port\":\"1\"}", kType, {kOld, kOld, kOld, "1", kOld}},
      {"{\"dir\":false,\"port\":\"1\"}", kType, {kOld, kOld, kOld, "1", kOld}},
      {"{\"dir\":{},\"port\":\"1\"}", kType, {kOld, kOld, kOld, "1", kOld}},
      {"{\"dir\":[],\"port\":\"1\"}", kType, {kOld, kOld, kOld, "1", kOld}},
      {"{\"dir\":{\"a\":\"}]\"},\"port\":\"1\"}", kType, {kOld, kOld, kOld, "1", kOld}},
      // Repeats: each is assigned, the last string wins.
      {"{\"dir\":\"a\",\"DIR\":\"b\"}", kFit, {"b", kOld, kOld, kOld, kOld}},
      {"{\"DIR\":\"b\",\"dir\":\"a\"}", kFit, {"a", kOld, kOld, kOld, kOld}},
      {"{\"dir\":\"a\",\"dir\":null,\"Dir\":true}", kType, {"a", kOld, kOld, kOld, kOld}},
      // Unmatched keys are skipped with their whole value.
      {"{\"x\":{\"dir\":\"no\",\"y\":[1,{\"z\":[true,false,null,\"]}\\\"{[\"]}],\"w\":\"\\\\\"},"
       "\"dir\":\"yes\",\"more\":[[],{},[[{\"a\":[]}]]],\"e\":-0.5E-7}",
       kFit,
       {"yes", kOld, kOld, kOld, kOld}},
  });
}

TEST(JsonDecode, KeyMatching) {
  // Both characters are longer in UTF-8 than the letters they fold to: "privatekey" has 10 bytes,
  // but 12 with the three-byte Kelvin sign. Comparing byte lengths first would therefore reject a
  // valid match. They are separate strings because a hex escape takes in all hex digits after it,
  // so writing "ey" straight after \xAA would change the escape.
  const std::string kelvin = "\xE2\x84\xAA", longS = "\xC5\xBF";
  runDecodeCases({
      {"{\"DIR\":\"a\",\"PrivateKey\":\"b\",\"password\":\"c\",\"PORT\":\"d\",\"WsPort\":\"e\"}",
       kFit,
       {"a", "b", "c", "d", "e"}},
      {"{\"PASSWORD\":\"c\",\"PRIVATEKEY\":\"b\"}", kFit, {kOld, "b", "c", kOld, kOld}},
      // Kelvin sign for k, long s for s, raw and escaped.
      {"{\"private" + kelvin + "ey\":\"b\",\"Pa" + longS + longS + "word\":\"c\"}",
       kFit,
       {kOld, "b", "c", kOld, kOld}},
      {"{\"private\\u212aey\":\"b\",\"w\\u017Fport\":\"e\"}", kFit, {kOld, "b", kOld, kOld, "e"}},
      // Keys are unescaped before matching.
      {"{\"\\u0064ir\":\"a\",\"P\\u0041SSWORD\":\"c\"}", kFit, {"a", kOld, "c", kOld, kOld}},
      // Near misses match nothing.
      {"{\"di\":\"x\",\"dirs\":\"x\",\"dir \":\"x\",\" dir\":\"x\",\"d\\u0131r\":\"x\","
       "\"D\xC4\xB0R\":\"x\",\"d\xFFr\":\"x\",\"d\\ufffdr\":\"x\",\"dir\\u0000\":\"x\","
       "\"\\u212a\":\"x\",\"K\":\"x\"}",
       kFit, oldParameter()},
      // An invalid byte in a key is matched as U+FFFD, which is no letter.
      {"{\"po\x80rt\":\"1\",\"port\":\"2\"}", kFit, {kOld, kOld, kOld, "2", kOld}},
  });
}

// The same key can be a member of one record and unknown to another: "dir" is skipped for an
// address, and "privatekey" for a startupParameter.
TEST(JsonDecode, OtherRecordsUseTheirOwnKeys) {
  address account{kOld};
  EXPECT_EQ(JsonVerdict::Fitting,
            decodeJson("{\"dir\":\"x\",\"ADDRESS\":\"00aa\",\"crypto\":{\"n\":1}}", account));
  EXPECT_EQ("00aa", account.Address);
  // The account is reused on purpose. The number must leave the value from the previous call in
  // place, so "00aa" is expected again and not an empty string.
  EXPECT_EQ(JsonVerdict::TypeMismatch, decodeJson("{\"address\":1}", account));
  EXPECT_EQ("00aa", account.Address);

  // The document lists the members in reverse order, so the values 1 to 6 end up in place only if
  // they are assigned by key and not by position.
  startupParameter start{kOld, kOld, kOld, kOld, kOld, kOld};
  EXPECT_EQ(JsonVerdict::Fitting,
            decodeJson("{\"wsport\":\"6\",\"port\":\"5\",\"Bootnodes\":\"4\",\"address\":\"3\","
                       "\"ChainNode\":\"2\",\"dir\":\"1\",\"privatekey\":\"no\"}",
                       start));
  expectSame({"1", "2", "3", "4", "5", "6"}, start);
}

// A byte-equal key wins over an earlier member that only folds equal; a
// folded key goes to the first member in member order.
TEST(JsonDecode, ByteEqualMatchBeforeFoldedMatch) {
  std::string upper, lower;
  const JsonMember members[] = {{"KEY", &upper}, {"key", &lower}};
  EXPECT_EQ(JsonVerdict::Fitting, decodeMembers("{\"key\":\"1\"}", members, 2));
  EXPECT_EQ("", upper);
  EXPECT_EQ("1", lower);
  // "Key" equals neither entry byte for byte but folds equal to both, so it goes to upper as the
  // first one, and lower keeps its "1" from the call before.
  EXPECT_EQ(JsonVerdict::Fitting, decodeMembers("{\"Key\":\"2\"}", members, 2));
  EXPECT_EQ("2", upper);
  EXPECT_EQ("1", lower);
}

// The body of a string value, as written in a document, and the bytes it
// decodes to.
struct StringCase {
  std::string body;
  std::string want;
};

TEST(JsonDecode, StringValues) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A surrogate pair joins as 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00). For D83D and
  // DE00 that is 0x10000 + 0xF400 + 0x200 = 0x1F600, or F0 9F 98 80 in UTF-8. A high surrogate
  // without a partner uses up its own escape only, so in D83D D83D DE00 the first becomes U+FFFD
  // and the other two still pair.
  const StringCase cases[] = {
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"\\u0041\\u00e9\\u20AC\\uFFFF", "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {"a\\u0000b", std::string("a\0b", 3)},
      {"\\uD83D\\uDE00|\\ud83d\\ude00", "\xF0\x9F\x98\x80|\xF0\x9F\x98\x80"},
      {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
      {"\\uD83Dx", fffd + "x"},
      {"\\uD83D", fffd},
      {"\\uDE00", fffd},
      {"\\uDE00\\uD83D", fffd + fffd},
      {"\\uD83D\\uD83D\\uDE00", fffd + "\xF0\x9F\x98\x80"},
      {"\\uD83D\\u0041", fffd + "A"},
      {"\\uD83D\\n", fffd + "\n"},
      // Valid UTF-8 and DEL go through as they are.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8\x7F/",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8\x7F/"},
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // One U+FFFD for each byte that is not part of a valid sequence.
      {"a\x80z", "a" + fffd + "z"},
      {"\xBF\xBF", fffd + fffd},
      {"\xC0\xAF", fffd + fffd},
      {"\xC1\xBF", fffd + fffd},
      {"\xE0\x80\xAF", fffd + fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xF5\xF8\xFE\xFF", fffd + fffd + fffd + fffd},
      {"\xE2\x82\x41", fffd + fffd + "A"},
      {"\xE2\x82", fffd + fffd},
      {"\xF0\x9F\x98", fffd + fffd + fffd},
      {"\xC2", fffd},
      {"\xC2\\n", fffd + "\n"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.body);
    address got;
    EXPECT_EQ(JsonVerdict::Fitting, decodeJson("{\"address\":\"" + c.body + "\"}", got));
    EXPECT_EQ(c.want, got.Address);
  }
}

// Every proper prefix of an object document is malformed. The prefixes sit in
// buffers of their exact size, so a read past the end trips the sanitizer.
TEST(JsonDecode, EveryTruncationIsMalformed) {
  // The outermost brace closes at the last byte, so no shorter prefix can be complete. A bare
  // number would not do here, because 12 is a valid prefix of 123.
  const std::string doc =
      "{\"dir\":\"/a\\u00e9\\uD83D\\uDE00\xC3\xA9\",\"x\":[1,-2.5e+3,true,false,null,{\"y\":{}}],"
      "\"port\":\"1\",\"z\":0}";
  for (size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(n);
    std::unique_ptr<char[]> exact(new char[n == 0 ? 1 : n]);
    // copy adds no terminating NUL, so the decoder has to go by the length of the view alone.
    doc.copy(exact.get(), n);
    parameter got = oldParameter();
    EXPECT_EQ(JsonVerdict::Malformed, decodeJson(std::string_view(exact.get(), n), got));
    expectSame(oldParameter(), got);
  }
  // The full document must fit, which shows that the prefixes failed because they were cut and not
  // because of their content.
  parameter got;
  EXPECT_EQ(JsonVerdict::Fitting, decodeJson(doc, got));
  EXPECT_EQ("/a\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9", got.Dir);
}

// A parser that recursed once per level would be likely to run out of stack at this depth. The
// rows put the nesting at the top level, in an unmatched member and in a matched one, and also
// leave it unclosed.
TEST(JsonDecode, MillionFoldNesting) {
  const size_t depth = 1000000;
  const std::string open(depth, '['), close(depth, ']');
  std::string objects;
  // Unlike an empty array, an object with a key needs a value, so the rows below place a 1 between
  // the opening and closing halves.
  for (size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  const std::string closeObjects(depth, '}');
  const parameter untouched = oldParameter();
  runDecodeCases({
      {open + close, kType, untouched},
      {open, kBad, untouched},
      {open + close.substr(1), kBad, untouched},
      {"{\"x\":" + open + close + ",\"dir\":\"a\"}", kFit, {"a", kOld, kOld, kOld, kOld}},
      {"{\"x\":" + objects + "1" + closeObjects + ",\"dir\":\"a\"}",
       kFit,
       {"a", kOld, kOld, kOld, kOld}},
      {"{\"dir\":" + open + close + ",\"port\":\"1\"}", kType, {kOld, kOld, kOld, "1", kOld}},
      {"{\"dir\":\"a\",\"x\":" + open + "}", kBad, untouched},
      {"{\"dir\":\"a\",\"x\":" + objects + "1" + closeObjects, kBad, untouched},
  });
}

TEST(JsonDecode, LargeDocument) {
  // A value of some 40 MB mixing escapes, multi-byte and invalid bytes, then
  // an unmatched array of a million elements and one more member.
  const std::string pieceIn = "ab\\n\\u00e9\\uD83D\\uDE00\xE2\x82\xAC\xFF/";
  const std::string pieceOut = "ab\n\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC\xEF\xBF\xBD/";
  const size_t pieces = 1500000;
  std::string doc = "{\"dir\":\"";
  std::string want;
  // The input piece is 27 bytes, which makes 40.5 MB for 1,500,000 of them. The extra 8,000,000
  // covers the million array elements of 5 bytes each and the text around them, so the string need
  // not grow while it is built.
  doc.reserve(pieces * pieceIn.size() + 8000000);
  want.reserve(pieces * pieceOut.size());
  for (size_t i = 0; i < pieces; ++i) {
    doc += pieceIn;
    want += pieceOut;
  }
  doc += "\",\"skipped\":[";
  for (int i = 0; i < 1000000; ++i) doc += "-1.5,";
  // The object supplies the element that the last comma calls for; a closing bracket there would
  // make the document malformed. Its numeric "port" must be skipped with the array, since as a
  // matched member it would end decoding before the real one.
  doc += "{\"port\":1}],\"port\":\"30315\"}";

  parameter got;
  EXPECT_EQ(JsonVerdict::Fitting, decodeJson(doc, got));
  EXPECT_TRUE(got.Dir == want);  // not EXPECT_EQ: a failure would print 40 MB
  EXPECT_EQ("30315", got.Port);

  // And the encoder's way back.
  startupParameter big;
  // The invalid FF byte is already U+FFFD in want, so this is valid UTF-8 and must come back byte
  // for byte.
  big.Bootnodes = want;
  startupParameter again;
  EXPECT_EQ(JsonVerdict::Fitting, decodeJson(encodeJson(big), again));
  EXPECT_TRUE(again.Bootnodes == want);
}

TEST(JsonEncode, WholeRecords) {
  const std::string empty =
      "{\"dir\":\"\",\"chainNode\":\"\",\"address\":\"\",\"bootnodes\":\"\",\"port\":\"\","
      "\"wsport\":\"\"}";
  // Pins the length of the expected text itself, so an accidental edit to the literal above shows
  // up separately from a change in the encoder.
  EXPECT_EQ(75u, empty.size());
  EXPECT_EQ(empty, encodeJson(startupParameter{}));

  const startupParameter record{"/opt/node/", "/opt/node/chainNode", "00aa", "x&y", "30315",
                                "8545"};
  EXPECT_EQ(
      "{\"dir\":\"/opt/node/\",\"chainNode\":\"/opt/node/chainNode\",\"address\":\"00aa\","
      "\"bootnodes\":\"x\\u0026y\",\"port\":\"30315\",\"wsport\":\"8545\"}",
      encodeJson(record));
}

// A raw value, its encoded form, and what decoding that form gives back.
struct EscapeCase {
  std::string raw;
  std::string encoded;
  // Differs from raw only where raw holds invalid UTF-8: those bytes become U+FFFD and cannot be
  // recovered.
  std::string readBack;
};

TEST(JsonEncode, EscapesAndRoundTrip) {
  const std::string fffd = "\xEF\xBF\xBD";
  const EscapeCase cases[] = {
      {"\"", "\\\"", "\""},
      {"\\", "\\\\", "\\"},
      {"a\nb\rc\td", "a\\nb\\rc\\td", "a\nb\rc\td"},
      {std::string("\0\x01\b\f\x0b\x1f", 6), "\\u0000\\u0001\\u0008\\u000c\\u000b\\u001f",
       std::string("\0\x01\b\f\x0b\x1f", 6)},
      {"<a>&", "\\u003ca\\u003e\\u0026", "<a>&"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029", "\xE2\x80\xA8\xE2\x80\xA9"},
      // Unchanged: the slash, DEL, space, other non-ASCII, U+2028's neighbours.
      {"/ \x7F~", "/ \x7F~", "/ \x7F~"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA7\xE2\x80\xAA\xEF\xBF\xBD",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA7\xE2\x80\xAA\xEF\xBF\xBD",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA7\xE2\x80\xAA\xEF\xBF\xBD"},
      // Invalid UTF-8: one \ufffd per byte.
      {"a\x80z\xFF", "a\\ufffdz\\ufffd", "a" + fffd + "z" + fffd},
      {"\xC0\xAF\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd",
       fffd + fffd + fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", fffd + fffd + fffd + fffd},
      {"\xE2\x80<", "\\ufffd\\ufffd\\u003c", fffd + fffd + "<"},
      {"\xE2\x80", "\\ufffd\\ufffd", fffd + fffd},
  };
  // Everything after the value of "dir": its closing quote and five empty members. Comparing the
  // whole output also shows that a special byte in one member does not affect the others.
  const std::string tail =
      "\",\"chainNode\":\"\",\"address\":\"\",\"bootnodes\":\"\",\"port\":\"\",\"wsport\":\"\"}";
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.raw);
    startupParameter record;
    record.Dir = c.raw;
    const std::string bytes = encodeJson(record);
    EXPECT_EQ("{\"dir\":\"" + c.encoded + tail, bytes);

    // The same value in every member reads back in every member.
    const startupParameter all{c.raw, c.raw, c.raw, c.raw, c.raw, c.raw};
    startupParameter back;
    EXPECT_EQ(JsonVerdict::Fitting, decodeJson(encodeJson(all), back));
    expectSame({c.readBack, c.readBack, c.readBack, c.readBack, c.readBack, c.readBack}, back);
  }
}

}  // namespace

/*
 * Checks loading through real files in a temporary folder: matching members are filled, and a file
 * that cannot be read or decoded changes nothing.
 */
#include "common/records.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(JsonStructLoad, FillsEachRecordFromItsFile) {
  TempDir tmp;
  // The keys differ in case from those noted in records.h ("privatekey", "Password"), so matching
  // must ignore case.
  writeTestFile(tmp / "config",
                "{\"dir\":\"/opt/node/\",\"privateKey\":\"key.json\",\"password\":\"pw\"}\n");
  parameter config;
  JsonStruct().Load(tmp / "config", config);
  EXPECT_EQ("/opt/node/", config.Dir);
  EXPECT_EQ("key.json", config.Keystore);
  EXPECT_EQ("pw", config.Password);
  EXPECT_EQ("", config.Port);

  writeTestFile(tmp / "key", "{\"address\":\"00aa\",\"crypto\":{\"kdf\":\"x\",\"n\":262144}}");
  address account;
  JsonStruct().Load(tmp / "key", account);
  EXPECT_EQ("00aa", account.Address);

  writeTestFile(tmp / "startupParameter",
                "{\"dir\":\"/d/\",\"chainNode\":\"/d/chainNode\",\"address\":\"00aa\","
                "\"bootnodes\":\"x\\u0026y\\n\",\"port\":\"30315\",\"wsport\":\"8545\"}");
  startupParameter start;
  JsonStruct().Load(tmp / "startupParameter", start);
  EXPECT_EQ("/d/", start.Dir);
  EXPECT_EQ("/d/chainNode", start.ChainNode);
  EXPECT_EQ("00aa", start.Address);
  EXPECT_EQ("x&y\n", start.Bootnodes);
  EXPECT_EQ("30315", start.Port);
  EXPECT_EQ("8545", start.Wsport);
}

TEST(JsonStructLoad, UnreadableOrMalformedFileLeavesRecordUnchanged) {
  TempDir tmp;
  writeTestFile(tmp / "bom", "\xEF\xBB\xBF{\"dir\":\"/x/\"}");
  // The dir member is complete before the trailing comma breaks the document, so the decoder must
  // not assign it early.
  writeTestFile(tmp / "comma", "{\"dir\":\"/x/\",}");
  writeTestFile(tmp / "empty", "");
  // "missing" is never created; the folder itself opens but cannot be read.
  for (const char* name : {"missing", "", "bom", "comma", "empty"}) {
    SCOPED_TRACE(name);
    // Non-empty presets tell an untouched member from a cleared one.
    parameter config{"d", "k", "p", "1", "2"};
    JsonStruct().Load(tmp / name, config);
    EXPECT_EQ("d", config.Dir);
    EXPECT_EQ("k", config.Keystore);
    EXPECT_EQ("p", config.Password);
    EXPECT_EQ("1", config.Port);
    EXPECT_EQ("2", config.Wsport);
  }
}

}  // namespace

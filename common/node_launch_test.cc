/*
 * Checks how a startup record becomes the node's argument vector, without starting a process. One
 * test compares the whole vector; the other edits a single member per case and looks at the
 * argument it should reach.
 */
#include "common/node_launch.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

startupParameter sampleRecord() {
  startupParameter r;
  r.Dir = "/opt/node/";
  r.ChainNode = "/opt/node/chainNode";
  r.Address = "00aa";
  r.Bootnodes = "enode://ab@10.0.0.1:30315";
  r.Port = "30315";
  r.Wsport = "8545";
  return r;
}

TEST(NodeArgvTest, FillsTheSixSlotsAroundTheFixedOnes) {
  const std::vector<std::string> expected = {
      "/opt/node/go-pilvax",
      "--ws",
      "--wsorigins=*",
      "--wsapi",
      "net,admin,personal,miner",
      "--datadir",
      "/opt/node/chainNode",
      "--port",
      "30315",
      "--wsport",
      "8545",
      "--wsaddr",
      "127.0.0.1",
      "--unlock",
      "0x00aa",
      "--password",
      "/opt/node/password",
      "--mine",
      "--bootnodes",
      "enode://ab@10.0.0.1:30315",
  };
  EXPECT_EQ(nodeArgv(sampleRecord()), expected);
}

TEST(NodeArgvTest, ValuesPassUnchangedAndNoSlotIsDropped) {
  struct Case {
    const char* name;
    std::function<void(startupParameter&)> edit;
    // Counts the program path as 0, so it is one more than the slot number in nodeArgs: bootnodes
    // fills slot 18 and is found at 19.
    size_t index;
    std::string expected;
  };
  const Case cases[] = {
      {"empty bootnodes stay an argument", [](startupParameter& r) { r.Bootnodes = ""; }, 19, ""},
      {"empty port stays an argument", [](startupParameter& r) { r.Port = ""; }, 8, ""},
      {"prefixed address is prefixed again", [](startupParameter& r) { r.Address = "0x00aa"; }, 14,
       "0x0x00aa"},
      {"line feed stays inside one argument",
       [](startupParameter& r) { r.Bootnodes = "enode://a\nenode://b"; }, 19,
       "enode://a\nenode://b"},
      {"leading space kept", [](startupParameter& r) { r.Wsport = " 8545"; }, 10, " 8545"},
      {"dir without separator", [](startupParameter& r) { r.Dir = "/opt/node"; }, 0,
       "/opt/nodego-pilvax"},
      {"password path follows dir", [](startupParameter& r) { r.Dir = "/opt/node"; }, 16,
       "/opt/nodepassword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each case, so edits do not add up.
    startupParameter record = sampleRecord();
    c.edit(record);
    std::vector<std::string> argv = nodeArgv(record);
    // Has to stop the test on failure, since reading index 19 of a shorter vector would go past
    // its end. The count also shows that empty values keep their place.
    ASSERT_EQ(argv.size(), 20u);
    EXPECT_EQ(argv[c.index], c.expected);
  }
}

}  // namespace

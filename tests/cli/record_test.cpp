// --record: what the user gave the board, written as a scenario; replayed, the same board
// event log byte for byte.
#include <gtest/gtest.h>

#include "cli/scenario.h"
#include "command.h"

namespace vbcli {
namespace {

using namespace vbcli::test;

struct RecordCase {
  const char* name;
  std::string options;  // board set-up and inputs of the recorded run
};

class RecordReplay : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordReplay, ReplayGivesTheSameEventLogByteForByte) {
  const std::string id = GetParam().name;
  const fs::path rec = scratch(id + ".yaml"), first = scratch(id + "-1.txt"), again = scratch(id + "-2.txt");
  Outcome r = vboard("--batch --quiet " + GetParam().options + " --record " + rec.string() + " --events " +
                     first.string() + " " + kElf);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string recording = read_file(rec);
  // The recording is a scenario that loads, with the inputs at their times.
  Scenario sc = parse_scenario(recording, rec.string());
  ASSERT_GE(sc.steps.size(), 3u) << recording;
  EXPECT_EQ(sc.steps.back().op, ScenarioStep::Op::Stop);

  r = vboard("--quiet --scenario " + rec.string() + " --events " + again.string() + " " + kElf);
  ASSERT_EQ(r.status, 0) << r.out << recording;
  const std::string a = read_file(first), b = read_file(again);
  ASSERT_GT(a.size(), 1000u);
  EXPECT_TRUE(a == b) << "the logs differ (" << a.size() << " and " << b.size() << " bytes)\n" << recording;
}

const RecordCase kRecordCases[] = {
    {"KeysAndConsoleFromRom",
     "--deadline 900ms --key 5@100ms:60ms --key 17@250ms --input 'ab\\e@400ms' --input 'x' --key 9@600ms:5ms"},
    {"RamBootAndAFull595", "--boot ram --595-init FF --deadline 700ms --key 12@150ms:200ms --key 3@200ms "
                           "--input '\\e\\e@300ms'"},
    {"BouncingKeysAndLineNoise", "--bounce --line-noise 70ms --deadline 800ms --key 1@100ms --key 20@300ms:40ms "
                                 "--input 'hello@150ms'"},
};

INSTANTIATE_TEST_SUITE_P(Record, RecordReplay, ::testing::ValuesIn(kRecordCases),
                         [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vbcli

// The CH9347 link end to end: the stand-in library with the simulated device behind the bridge.
#include <gtest/gtest.h>

#include "ch9347_fixture.hpp"
#include "ulvo_session.hpp"

namespace kuvra::device {
namespace {

using testing::Ch9347Fixture;

TEST_F(Ch9347Fixture, EveryQueryEndToEndInBothModes) {
  for (const char* mode : {"mode=0", "mode=3"}) {
    SCOPED_TRACE(mode);
    scenario(mode);
    Ch9347Transport link(options());
    ASSERT_TRUE(ch9347_open(link));
    testing::expect_full_session(link);
    ch9347_close(link);
  }
}

TEST_F(Ch9347Fixture, DeviceFaultsAsTheLinkSeesThem) {
  for (const auto& c : testing::kKnobCases) {
    scenario(std::string("mode=3\n") + c.scenario);
    Ch9347Transport link(options());
    ASSERT_TRUE(ch9347_open(link));
    testing::expect_outcome(link, c, "读取 CH9347 数据超时");
    ch9347_close(link);
  }
}

}  // namespace
}  // namespace kuvra::device

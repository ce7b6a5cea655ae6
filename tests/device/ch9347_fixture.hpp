#pragma once
// The CH9347 stand-in as the links meet it: a scenario file named by CH9347_STANDIN_SCENARIO and
// the stand-in's call trace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "device/ch9347_transport.hpp"
#include "device/dynamic_library.hpp"
#include "test_tree.hpp"

namespace kuvra::device::testing {

struct Ch9347Fixture : ::testing::Test {
  TempTree tree;
  std::filesystem::path standin = CH9347_STANDIN_PATH;

  void SetUp() override {
    scenario("");
    take_trace();
  }

  LinkOptions options(LinkClock* clock = nullptr) const {
    LinkOptions o;
    o.clock = clock;
    o.search_dirs = [dir = standin.parent_path()] {
      return std::vector<std::filesystem::path>{dir};
    };
    return o;
  }

  void scenario(const std::string& text) {
    const auto path = tree.file("scenario.txt", text);
    setenv("CH9347_STANDIN_SCENARIO", path.c_str(), 1);
  }

  // The stand-in's calls since the last look, one entry per call.
  std::vector<std::string> take_trace() {
    static auto library = DynamicLibrary::open(CH9347_STANDIN_PATH);
    EXPECT_TRUE(library) << library.error();
    auto take =
        library->function<std::uint32_t (*)(char*, std::uint32_t)>("CH9347Standin_TakeTrace");
    EXPECT_TRUE(take) << take.error();
    std::string text(1 << 16, '\0');
    text.resize((*take)(text.data(), static_cast<std::uint32_t>(text.size())));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

}  // namespace kuvra::device::testing

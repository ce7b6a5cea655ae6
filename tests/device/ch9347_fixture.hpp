#pragma once
// The CH9347 stand-in as the links meet it: a scenario file named by CH9347_STANDIN_SCENARIO and
// the stand-in's call trace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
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

  LinkOptions options(LinkClock* clock = nullptr) const { return options_in(standin, clock); }
  static LinkOptions options_in(const std::filesystem::path& library, LinkClock* clock = nullptr) {
    LinkOptions o;
    o.clock = clock;
    o.search_dirs = [dir = library.parent_path()] {
      return std::vector<std::filesystem::path>{dir};
    };
    return o;
  }

  void scenario(const std::string& text) {
    const auto path = tree.file("scenario.txt", text);
    setenv("CH9347_STANDIN_SCENARIO", path.c_str(), 1);
  }

  // The stand-in's calls since the last look, one entry per call.
  std::vector<std::string> take_trace(const std::filesystem::path& library = CH9347_STANDIN_PATH) {
    auto take = standin_function<std::uint32_t (*)(char*, std::uint32_t)>(
        library, "CH9347Standin_TakeTrace");
    if (!take) return {};
    std::string text(1 << 16, '\0');
    text.resize(take(text.data(), static_cast<std::uint32_t>(text.size())));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The receive callback the link registered last.
  CH9347ReceiveCallback registered_callback() {
    auto callback =
        standin_function<CH9347ReceiveCallback (*)()>(standin, "CH9347Standin_Callback");
    return callback ? callback() : nullptr;
  }

  template <typename Fn>
  static Fn standin_function(const std::filesystem::path& library, const char* name) {
    DynamicLibrary* module = standin_module(library);
    if (!module) return nullptr;
    auto fn = module->function<Fn>(name);
    EXPECT_TRUE(fn) << fn.error();
    return fn ? *fn : nullptr;
  }

  // Each stand-in stays loaded until the process ends, so its trace survives the links that use
  // it and its state stays reachable for the leak check.
  static DynamicLibrary* standin_module(const std::filesystem::path& library) {
    static auto* loaded = new std::map<std::filesystem::path, DynamicLibrary>;
    auto found = loaded->find(library);
    if (found == loaded->end()) {
      auto opened = DynamicLibrary::open(library);
      EXPECT_TRUE(opened) << opened.error();
      if (!opened) return nullptr;
      found = loaded->emplace(library, std::move(*opened)).first;
    }
    return &found->second;
  }
};

}  // namespace kuvra::device::testing

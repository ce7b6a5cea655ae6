/*
 * Checks how folders that may hold a device library are found and how one is loaded from them.
 * search_dirs joins fixed folders derived from SearchRoots, the executable folder and an optional
 * resource folder, with folders that find_library_dirs finds by scanning below folders named linux
 * for the library's file names. load_device_library then tries each candidate in order, binds the
 * required and optional exports and reports each failure on stderr, and not_found_text words the
 * error when none loads. path_with_folder and the resource folder setters are checked alongside.
 */
#include "device/library_search.hpp"

#include <gtest/gtest.h>

#include <array>

#include "readdir_fault.hpp"
#include "test_tree.hpp"

namespace kuvra::device {
namespace {

using testing::TempTree;
using Paths = std::vector<fs::path>;

// E is root/app/bin, so E/../../3rdparty is root/3rdparty; the resource folder is root/res.
struct SearchTree : ::testing::Test {
  TempTree tree;
  fs::path e = tree.root / "app" / "bin";
  fs::path res = tree.root / "res";

  // Each file puts a library name at a different place under app/bin/linux, which is the scan's
  // depth 0.
  void SetUp() override {
    fs::create_directories(e);
    tree.file("app/bin/linux/x64/libsyxpipe.so");
    tree.file("app/bin/linux/dup/libsyxpipe.so");  // two names in one folder: listed twice
    tree.file("app/bin/linux/dup/syxpipe.so");
    tree.file("app/bin/linux/case/LIBSYXPIPE.SO");  // names compare case-sensitively
    tree.file("app/bin/linux/libCH9347DLL.so");     // depth 0 of the scan: never a hit
    tree.file("app/bin/linux/x64/libCH9347DLL.so");
    tree.file("app/bin/linux/a/b/c/d/e/f/libqs4410.so");    // depth 6: found
    tree.file("app/bin/linux/a/b/c/d/e/f/g/libqs4410.so");  // depth 7: too deep
    tree.file("res/3rdparty/linux/z/libqs4410.so");
  }

  Paths bases(bool ch9347, bool with_resource) const {
    // Fixed bases every library shares, kept unnormalised with their .. parts.
    Paths out{e, e / "3rdparty", e / ".." / ".." / "3rdparty", e / ".." / ".." / ".." / "3rdparty"};
    // Only CH9347 adds the resources folder and its 3rdparty.
    if (ch9347) {
      out.push_back(e / "resources");
      out.push_back(e / "resources" / "3rdparty");
    }
    // The resource folder adds its 3rdparty before itself.
    if (with_resource) {
      out.push_back(res / "3rdparty");
      out.push_back(res);
    }
    return out;
  }
};

TEST_F(SearchTree, CandidateFoldersOfEachLibraryWithAndWithoutResourceFolder) {
  const fs::path lin = "linux";
  for (const bool with_resource : {false, true}) {
    SCOPED_TRACE(with_resource ? "with resource folder" : "without resource folder");
    const SearchRoots roots{e, with_resource ? std::optional(res) : std::nullopt};

    Paths syxpipe;
    // The MIDI library tries each base's linux subfolder before the base, then the scan hits: dup
    // twice for its two file names and x64; the depth-0 file, the upper-case name and other
    // libraries' folders are left out.
    for (const auto& b : bases(false, with_resource)) {
      syxpipe.push_back(b / lin);
      syxpipe.push_back(b);
    }
    syxpipe.insert(syxpipe.end(), {e / lin / "dup", e / lin / "dup", e / lin / "x64"});
    EXPECT_EQ(search_dirs(DeviceLibrary::Syxpipe, roots), syxpipe);

    // CH9347 tries the bases without linux subfolders and has a single scan hit.
    Paths ch9347 = bases(true, with_resource);
    ch9347.push_back(e / lin / "x64");
    EXPECT_EQ(search_dirs(DeviceLibrary::Ch9347, roots), ch9347);

    // The MIRO library lists its scan hits first, the resource one only when that folder is given,
    // then each base before its linux subfolder.
    Paths qs4410{e / lin / "a/b/c/d/e/f"};
    if (with_resource) qs4410.push_back(res / "3rdparty" / lin / "z");
    for (const auto& b : bases(false, with_resource)) {
      qs4410.push_back(b);
      qs4410.push_back(b / lin);
    }
    EXPECT_EQ(search_dirs(DeviceLibrary::Qs4410, roots), qs4410);
  }
}

TEST_F(SearchTree, NoFolderDependsOnTheWorkingFolder) {
  for (auto library : {DeviceLibrary::Syxpipe, DeviceLibrary::Ch9347, DeviceLibrary::Qs4410}) {
    for (const auto& folder : search_dirs(library, SearchRoots{e, res})) {
      // Every candidate derives from the given roots, which are absolute here.
      EXPECT_TRUE(folder.is_absolute()) << folder;
    }
  }
  // Without an executable folder CH9347 gets no candidates at all.
  EXPECT_TRUE(search_dirs(DeviceLibrary::Ch9347, SearchRoots{}).empty());
}

// Links back up the tree would otherwise be walked again at every level down to the depth bound.
TEST(SearchTreeLinks, EachFolderIsReadOnceHoweverManyLinksLeadToIt) {
  TempTree tree;
  const std::string names[] = {"libsyxpipe.so"};
  tree.file("linux/a/libsyxpipe.so");
  // A link to the parent, one to itself and one back to linux all lead to folders already read,
  // and the dangling file link's name is not the library's; the only hit is linux/a.
  fs::create_directory_symlink("..", tree.root / "linux/a/up");
  fs::create_directory_symlink(".", tree.root / "linux/a/self");
  fs::create_directory_symlink(tree.root / "linux", tree.root / "linux/b");
  fs::create_symlink("nowhere/libsyxpipe.so", tree.root / "linux/a/libsyxpipe.so.dangling");
  Paths hits;
  find_library_dirs(tree.root / "linux", names, hits);
  EXPECT_EQ(hits, Paths{tree.root / "linux/a"});

  // A link named like the library that leads nowhere cannot be read, so it is no hit.
  TempTree dangling;
  fs::create_directories(dangling.root / "linux/x");
  fs::create_symlink("missing.so", dangling.root / "linux/x/libsyxpipe.so");
  Paths none;
  find_library_dirs(dangling.root / "linux", names, none);
  EXPECT_TRUE(none.empty());
}

// The listing of a folder goes on past an entry the system fails to read. The test binary is
// linked with readdir wrapped, so it can make one read fail.
TEST(SearchTreeErrors, AFailedReadSkipsTheEntryAndTheListingGoesOn) {
  TempTree tree;
  const std::string names[] = {"libsyxpipe.so"};
  for (const char* folder : {"a", "b", "c", "d"}) {
    tree.file(fs::path("linux") / folder / "libsyxpipe.so");
  }
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(failing);
    // Exactly one readdir call fails, the first to the fourth in turn; each time all four folders
    // are still found, in order.
    testing::fail_readdir_call(failing);
    Paths hits;
    find_library_dirs(tree.root / "linux", names, hits);
    EXPECT_EQ(testing::readdir_failures(), 1) << "the scan lists folders through readdir";
    EXPECT_EQ(hits, (Paths{tree.root / "linux/a", tree.root / "linux/b", tree.root / "linux/c",
                           tree.root / "linux/d"}));
  }
  testing::fail_readdir_call(0);
}

TEST(NotFoundText, ListsTheCandidatesQuotedWithBackslashesDoubled) {
  // Candidates are quoted with backslashes and quotes escaped, an empty list prints as [], and the
  // CH9347 text names no folders.
  EXPECT_EQ(not_found_text(DeviceLibrary::Syxpipe, {"/x/linux", "C:\\a\"b"}),
            "未找到 MIDI 库 (libsyxpipe.so)，已搜索目录: [\"/x/linux\", \"C:\\\\a\\\"b\"]");
  EXPECT_EQ(not_found_text(DeviceLibrary::Qs4410, {}),
            "未找到 MIRO 库 (libqs4410.so)，已搜索目录: []");
  EXPECT_EQ(not_found_text(DeviceLibrary::Ch9347, {"/x"}), "未找到 CH9347 库 (libCH9347DLL.so)");

  // Eight candidates without a resource folder, each base's linux subfolder before the base.
  const Paths without_resource = search_dirs(DeviceLibrary::Syxpipe, SearchRoots{"/x/bin", {}});
  EXPECT_EQ(not_found_text(DeviceLibrary::Syxpipe, without_resource),
            "未找到 MIDI 库 (libsyxpipe.so)，已搜索目录: [\"/x/bin/linux\", \"/x/bin\", "
            "\"/x/bin/3rdparty/linux\", \"/x/bin/3rdparty\", \"/x/bin/../../3rdparty/linux\", "
            "\"/x/bin/../../3rdparty\", \"/x/bin/../../../3rdparty/linux\", "
            "\"/x/bin/../../../3rdparty\"]");
}

TEST(PathWithFolder, AppendsUnlessListedIgnoringAsciiCase) {
  struct Case {
    const char* path;
    const char* folder;
    std::optional<std::string> expected;
  };
  // An entry matches only whole and ignoring ASCII case, which gives nullopt; a trailing backslash
  // or a leading space makes a different entry, so the folder is appended, and an empty PATH gains
  // a leading separator.
  const Case cases[] = {
      {"C:\\Windows;C:\\APP", "C:\\app", std::nullopt},
      {"C:\\Windows;C:\\app", "C:\\app\\", "C:\\Windows;C:\\app;C:\\app\\"},
      {"", "C:\\app", ";C:\\app"},
      {"C:\\Windows; C:\\app", "C:\\app", "C:\\Windows; C:\\app;C:\\app"},
      {"C:\\app;", "C:\\APP", std::nullopt},
      {"C:\\Ä", "C:\\ä", "C:\\Ä;C:\\ä"},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_with_folder(c.path, c.folder), c.expected) << c.path << " + " << c.folder;
  }
}

TEST(ResourceDir, FirstValueWins) {
  // The resource folder is process-wide and only the first value is kept.
  set_resource_dir("/first");
  set_resource_dir("/second");
  EXPECT_EQ(resource_dir(), fs::path("/first"));
  Paths list;
  // push_resource_dirs appends 3rdparty before the folder itself.
  push_resource_dirs(list, resource_dir());
  EXPECT_EQ(list, (Paths{"/first/3rdparty", "/first"}));
}

// Names in the order load_device_library returns their addresses in required.
constexpr std::array<const char*, 5> kRequired{"SXEnumDevices", "SXOpenDevice", "SXCloseDevice",
                                               "SXReadDataFromDevice", "SXWriteDataToDevice"};
// Exports that may be absent; a missing one binds to null instead of rejecting the library.
constexpr std::array<const char*, 2> kOptional{"SXSetLogLevel", "SXSetLogFile"};

TEST(LoadDeviceLibrary, SkipsUnloadableCandidatesAndReportsEachOnStderr) {
  TempTree tree;
  // c1 holds a file that is no library and a library lacking SXOpenDevice; c2 holds one without
  // the log exports; empty does not exist.
  tree.file("c1/libsyxpipe.so", "not a library");
  tree.copy(FAKE_SYXPIPE_NO_OPEN, "c1/syxpipe.so");
  tree.copy(FAKE_SYXPIPE_NO_LOG, "c2/libsyxpipe.so");
  const Paths candidates{tree.root / "empty", tree.root / "c1", tree.root / "c2"};

  ::testing::internal::CaptureStderr();
  // Both c1 candidates fail with a line each on stderr, and the search goes on to c2.
  auto loaded = load_device_library(DeviceLibrary::Syxpipe, candidates, kRequired, kOptional);
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->path, tree.root / "c2" / "libsyxpipe.so");
  ASSERT_EQ(loaded->required.size(), 5u);
  for (void* address : loaded->required) EXPECT_NE(address, nullptr);
  // The log exports are absent from this build, so both optional addresses are null.
  EXPECT_EQ(loaded->optional, (std::vector<void*>{nullptr, nullptr}));
  EXPECT_NE(err.find("[midi] 加载 " + (tree.root / "c1/libsyxpipe.so").string() + " 失败: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[midi] 找不到 SXOpenDevice: "), std::string::npos) << err;
  EXPECT_EQ(err.find("c2"), std::string::npos) << "the loaded candidate needs no line: " << err;
}

TEST(LoadDeviceLibrary, BindsOptionalExportsWhenPresent) {
  TempTree tree;
  // syxpipe.so is accepted as well as libsyxpipe.so.
  tree.copy(FAKE_SYXPIPE, "c/syxpipe.so");
  auto loaded =
      load_device_library(DeviceLibrary::Syxpipe, {tree.root / "c"}, kRequired, kOptional);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->path, tree.root / "c" / "syxpipe.so");
  EXPECT_NE(loaded->optional.at(0), nullptr);
  EXPECT_NE(loaded->optional.at(1), nullptr);
}

TEST(LoadDeviceLibrary, NothingLoadableGivesTheNotFoundText) {
  TempTree tree;
  tree.file("c/libqs4410.so", "not a library");
  const Paths candidates{tree.root / "c", tree.root / "missing"};
  ::testing::internal::CaptureStderr();
  auto loaded = load_device_library(DeviceLibrary::Qs4410, candidates, kRequired, {});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(loaded);
  // With nothing loaded the error is the not-found text over the candidates as given.
  EXPECT_EQ(loaded.error(), not_found_text(DeviceLibrary::Qs4410, candidates));
}

TEST(LoadDeviceLibrary, MiroLibraryAnnouncesWhatItLoaded) {
  TempTree tree;
  // A file with the required exports loads under the MIRO name, and unlike the MIDI load above it
  // announces the loaded path on stderr.
  const auto path = tree.copy(FAKE_SYXPIPE, "c/libqs4410.so");
  ::testing::internal::CaptureStderr();
  auto loaded = load_device_library(DeviceLibrary::Qs4410, {tree.root / "c"}, kRequired, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(err, "[miro] 已加载 libqs4410.so: " + path.string() + "\n");
}

TEST(DynamicLibrary, ReportsTheLoadersOwnErrors) {
  // Both errors come from the system loader and name the file or symbol asked for.
  auto missing = DynamicLibrary::open("/nonexistent/libnothing.so");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("libnothing.so"), std::string::npos) << missing.error();

  auto fake = DynamicLibrary::open(FAKE_SYXPIPE_NO_OPEN);
  ASSERT_TRUE(fake) << fake.error();
  EXPECT_TRUE(fake->symbol("SXCloseDevice"));
  auto absent = fake->symbol("SXOpenDevice");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().find("SXOpenDevice"), std::string::npos) << absent.error();
}

}  // namespace
}  // namespace kuvra::device

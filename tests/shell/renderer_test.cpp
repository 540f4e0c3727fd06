/*
 * Checks the search for an NVIDIA GPU and the choice of a renderer override that depends on it.
 * The search takes a root directory, so each case builds its own small tree of proc and sys
 * entries and the machine's real hardware plays no part. The override takes the search as a
 * callable, which lets the test count how often it is asked.
 */
#include "src/shell/renderer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::TempDir;

// One tree to build: dirs and files are relative to the root, and the parents of a file are made
// for it.
struct GpuCase {
  const char* name;
  std::vector<std::string> dirs;
  std::vector<std::pair<std::string, std::string>> files;
  bool expected;
};

TEST(NvidiaGpu, FindsTheDriverTheModulesOrAVendorFile) {
  // The vendor text is trimmed and compared without regard to case, but as a whole: "0x10DE" with
  // a line break matches, "0x10de0" does not. An entry without a readable vendor file does not end
  // the search.
  const std::vector<GpuCase> cases = {
      {"nothing at all", {}, {}, false},
      {"an empty DRM class", {"sys/class/drm"}, {}, false},
      {"driver version file", {}, {{"proc/driver/nvidia/version", "NVRM 535"}}, true},
      {"nvidia module", {"sys/module/nvidia"}, {}, true},
      {"nvidia_drm module", {"sys/module/nvidia_drm"}, {}, true},
      {"another module only", {"sys/module/nouveau"}, {}, false},
      {"vendor in capitals with a line break",
       {"sys/class/drm/card0/device"},
       {{"sys/class/drm/card0/device/vendor", "0x10DE\n"}},
       true},
      {"vendor with blanks around it",
       {"sys/class/drm/card1/device"},
       {{"sys/class/drm/card1/device/vendor", "  0x10de \t\n"}},
       true},
      {"another vendor",
       {"sys/class/drm/card0/device"},
       {{"sys/class/drm/card0/device/vendor", "0x8086\n"}},
       false},
      {"vendor id inside a longer text",
       {"sys/class/drm/card0/device"},
       {{"sys/class/drm/card0/device/vendor", "0x10de0\n"}},
       false},
      {"an entry without a vendor file, then the NVIDIA one",
       {"sys/class/drm/renderD128", "sys/class/drm/card1/device"},
       {{"sys/class/drm/card1/device/vendor", "0x10de"}},
       true},
      {"a vendor path that is a directory is passed over",
       {"sys/class/drm/card0/device/vendor"},
       {},
       false},
  };
  for (const auto& c : cases) {
    // A new root for each case, so that no entry of an earlier one can be found.
    TempDir root;
    for (const auto& d : c.dirs)
      fs::create_directories(root / d);
    for (const auto& [path, text] : c.files) {
      fs::create_directories((root / path).parent_path());
      put_file(root / path, text);
    }
    EXPECT_EQ(nvidia_gpu_present(root.path()), c.expected) << c.name;
  }
}

TEST(NvidiaGpu, FollowsLinksAsTheKernelLaysThemOut) {
  TempDir root;
  // /sys/class/drm/card0 is a link into /sys/devices; the module entry may be one too.
  fs::create_directories(root / "sys/devices/pci0/card0/device");
  put_file(root / "sys/devices/pci0/card0/device/vendor", "0x10de\n");
  fs::create_directories(root / "sys/class/drm");
  // The vendor file is reachable only through this link, so a search that skipped links would miss
  // it.
  fs::create_directory_symlink(root / "sys/devices/pci0/card0", root / "sys/class/drm/card0");
  EXPECT_TRUE(nvidia_gpu_present(root.path()));

  TempDir dangling;
  fs::create_directories(dangling / "sys/module");
  // The link exists but its target does not, so testing for the name alone would wrongly report a
  // module.
  fs::create_directory_symlink(dangling / "nowhere", dangling / "sys/module/nvidia");
  EXPECT_FALSE(nvidia_gpu_present(dangling.path())) << "a dangling link shows no module";
}

TEST(RendererWorkaround, SetsTheVariableOnlyWhenUnsetOnNvidia) {
  struct Case {
    std::optional<std::string> current;
    bool nvidia;
    std::optional<std::string> expected;
  };
  // An empty value counts as set: the user's choice stands, whatever it is, and nothing is
  // overridden.
  const std::vector<Case> cases = {
      {std::nullopt, true, "1"}, {std::nullopt, false, std::nullopt}, {"", true, std::nullopt},
      {"0", true, std::nullopt}, {"1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    int asked = 0;
    // Counts the calls, because the result alone cannot show whether the search was skipped.
    const auto got = renderer_override(c.current, [&] {
      ++asked;
      return c.nvidia;
    });
    EXPECT_EQ(got, c.expected) << "current " << c.current.value_or("(unset)");
    EXPECT_EQ(asked, c.current ? 0 : 1) << "the GPU is looked for only when the variable is unset";
  }
}

}  // namespace
}  // namespace pavlet

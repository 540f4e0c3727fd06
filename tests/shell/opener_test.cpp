// Web addresses leave the window only for the system's browser, and only http and https from a
// page's request.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/shell/opener.h"
#include "tests/support/test_support.h"

namespace pavlet::testing {
namespace {

TEST(OpenerTest, WhichAddressesAPageMayOpen) {
  for (std::string_view url : {"http://example.org", "https://example.org/a?b#c", "https://"}) {
    EXPECT_TRUE(opener_allows(url)) << url;
  }
  for (std::string_view url : {"mailto:a@b.c", "tel:+123", "file:///etc/passwd", "HTTPS://x",
                               "javascript:alert(1)", " https://x", "ftp://x", ""}) {
    EXPECT_FALSE(opener_allows(url)) << url;
  }
}

// A click leaves the window when it asks for a new one, by target or by Ctrl or Shift, and has
// neither Alt nor Meta nor another button. Here mailto and tel count as well, unlike in the check
// above.
TEST(OpenerTest, WhichClicksLeaveTheWindow) {
  struct Case {
    LinkClick click;
    bool outside;
  };
  const Case cases[] = {
      {{.url = "https://x", .target_blank = true}, true},
      {{.url = "https://x", .ctrl = true}, true},
      {{.url = "mailto:a@b.c", .shift = true}, true},
      {{.url = "tel:+1", .target_blank = true}, true},
      {{.url = "https://x"}, false},
      {{.url = "https://x", .target_blank = true, .button = 2}, false},
      {{.url = "https://x", .target_blank = true, .meta = true}, false},
      {{.url = "https://x", .ctrl = true, .alt = true}, false},
      {{.url = "file:///etc/passwd", .target_blank = true}, false},
      {{.url = "pavlet-app://localhost/board/x", .target_blank = true}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opens_outside(c.click), c.outside) << c.click.url;
}

TEST(OpenerTest, TheSystemOpenerGetsTheAddressAsOneArgument) {
  TempDir dir;
  const auto log = dir / "opened.txt";
  // The script logs how many arguments it got and the first of them. Its last command sets the
  // exit status, so it fails for one address only.
  put_file(dir / "xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + log.string() +
                                 "'\n[ \"$1\" != https://fail.example/ ]\n");
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

  // Passed through a shell, the blank, the ";" and the "$(" would split the address or run
  // something; the log must show one argument, unchanged.
  EXPECT_TRUE(open_with_system("https://example.org/a b;$(reboot)").ok());
  auto failed = open_with_system("https://fail.example/");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Cannot open https://fail.example/: the system's opener failed");
  EXPECT_EQ(slurp(log), "1|https://example.org/a b;$(reboot)\n1|https://fail.example/\n");

  ::setenv("PATH", dir.path().string().c_str(), 1);
  // PATH now names only this directory, so without the script no opener can be found and the call
  // must fail.
  std::filesystem::remove(dir / "xdg-open");
  EXPECT_FALSE(open_with_system("https://example.org").ok());
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace pavlet::testing

/*
 * Runs one table of names through the sanitiser, covering trimming, replaced characters, reserved
 * device names, the length limit and the fallback for names with nothing left.
 */
#include "src/base/file_name.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pavlet {
namespace {

TEST(SanitizeFileName, MakesAnyNameSafe) {
  const std::string seventy(70, 'n');
  const std::string emoji = "\U0001F600";
  // Each emoji takes four UTF-8 bytes, so keeping 64 of the 70 shows that the limit counts code
  // points, not bytes.
  std::string seventy_emoji, sixty_four_emoji;
  for (int i = 0; i < 70; ++i)
    seventy_emoji += emoji;
  for (int i = 0; i < 64; ++i)
    sixty_four_emoji += emoji;

  // Some rows pin the order of steps. "Nul." loses its dot before the reserved-name check and so
  // becomes "Nul_". The 63 letters followed by ". tail" are cut to 64 characters, which exposes a
  // final dot that must then go too.
  const std::pair<std::string, std::string> cases[] = {
      {"  Report  ", "Report"},
      {"\u00A0Report\u3000", "Report"},
      {"a/b:c?", "a_b_c_"},
      {"\"*<>|\\", "______"},
      {"\tA\tB\t", "A_B"},
      {"a\u0085b\x7f"
       "c\u009Fd",
       "a_b_c_d"},
      {"Minutes. . ..", "Minutes"},
      {"...", "Fallback"},
      {"", "Fallback"},
      {"   ", "Fallback"},
      {"CON", "CON_"},
      {"con.txt", "con.txt_"},
      {"Com1.tar.gz", "Com1.tar.gz_"},
      {"lpt9", "lpt9_"},
      {"Nul.", "Nul_"},
      {"aux ", "aux_"},
      {"com0", "com0"},
      {"LPT0.txt", "LPT0.txt"},
      {"conx", "conx"},
      {"com10", "com10"},
      {".con", ".con"},
      {"..hidden", "..hidden"},
      {seventy, std::string(64, 'n')},
      {std::string(63, 'n') + ". tail", std::string(63, 'n')},
      {seventy_emoji, sixty_four_emoji},
      {"Café Ärzte", "Café Ärzte"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(sanitize_file_name(name, "Fallback"), expected) << name;
  }
  // The fallback is the caller's and used as given.
  EXPECT_EQ(sanitize_file_name(" . ", "a/b"), "a/b");
}

}  // namespace
}  // namespace pavlet

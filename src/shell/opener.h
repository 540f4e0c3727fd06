// Opening a web address with the system's handler ("xdg-open"): the pages' open_url for
// "http://" and "https://" addresses only, and the links a click sends out of the window.
#pragma once

#include <string>
#include <string_view>

#include "src/base/result.h"

namespace pavlet {

// The pages' open_url: an address that begins "http://" or "https://" (letter case as given).
bool opener_allows(std::string_view url);

// A link click: followed outside the window when its target is "_blank" or Ctrl or Shift is
// held (the main button, neither Meta nor Alt), and its address uses http, https, mailto or tel.
struct LinkClick {
  std::string url;
  bool target_blank = false;
  int button = 1;
  bool ctrl = false;
  bool shift = false;
  bool meta = false;
  bool alt = false;
};
bool opens_outside(const LinkClick& click);

// Hands `url` to "xdg-open" (found on PATH, run without a shell) and waits for it to return;
// its failure, or an exit status other than 0, is the error text.
Status<std::string> open_with_system(std::string_view url);

}  // namespace pavlet

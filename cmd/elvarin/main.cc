// Elvarin, the desktop program. It takes no options; its test build (ELVARIN_AUTOMATION) takes
// "--automation", which lets WebKit's WebDriver drive the window.
#include "cmd/elvarin/desktop.h"

#ifdef ELVARIN_AUTOMATION
#include <string_view>

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::string_view(argv[i]) == "--automation";
  return elvarin::desktop::Run(argc, argv, {}, automation);
}
#else
int main(int argc, char** argv) { return elvarin::desktop::Run(argc, argv); }
#endif

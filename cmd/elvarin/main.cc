// Elvarin, the desktop program.
#include "cmd/elvarin/desktop.h"

int main(int argc, char** argv) { return elvarin::desktop::Run(argc, argv); }

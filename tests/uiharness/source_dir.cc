// The source tree of this build, where the harness finds the page's files by default.
extern const char* const kSourceDir;
const char* const kSourceDir = ELVARIN_SOURCE_DIR;

// Stands in for adb.exe in tests; the test puts its folder first on PATH.
// %FAKE_ADB_DIR%\log      gets one line per call: every argument in <>, in order, as this
//                         program's own command line parses them (so quoting shows)
// %FAKE_ADB_DIR%\devices  is printed, byte for byte, for "devices"
// Every other command prints nothing and succeeds ("forward", "kill-server").

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_ADB_DIR");
  if (!dir || !*dir) {
    std::fprintf(stderr, "fake adb: FAKE_ADB_DIR is not set\n");
    return 1;
  }
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string("<") + argv[i] + ">";
  if (FILE* log = std::fopen((std::string(dir) + "\\log").c_str(), "ab")) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fclose(log);
  }
  if (argc > 1 && std::strcmp(argv[1], "devices") == 0) {
    // Byte for byte: the test decides where the carriage returns are.
    _setmode(_fileno(stdout), _O_BINARY);
    if (FILE* devices = std::fopen((std::string(dir) + "\\devices").c_str(), "rb")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, devices)) > 0) std::fwrite(buffer, 1, n, stdout);
      std::fclose(devices);
    }
    std::fflush(stdout);
  }
  return 0;
}

// plovex-server: the companion server (`serve`) and the `plovex` command-line tool.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "companion/data_folder.h"
#include "companion/serve.h"
#include "companion/tool.h"

namespace {

void usage(std::FILE* out, const char* name) {
  std::fprintf(out,
               "Usage: %s serve [--data DIR]   serve the Plovex web UI and API on 127.0.0.1\n"
               "       %s [--data DIR] FILE    open a SQLite database file in Plovex\n"
               "       %s --help | --version\n"
               "\n"
               "DIR is the data folder (default ~/.plovex/data). FILE opens in the running app\n"
               "when there is one; otherwise in the server for DIR, started when needed, and\n"
               "its address is printed.\n",
               name, name, name);
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const char* name = slash ? slash + 1 : argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  bool serve = false;
  std::optional<std::string> dataDir;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      usage(stdout, name);
      return 0;
    }
    if (a == "--version") {
      std::printf("plovex-server %s\n", PLOVEX_VERSION);
      return 0;
    }
    if (a == "--data") {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "%s: --data needs a folder\n", name);
        return 2;
      }
      if (!dataDir) dataDir = args[i + 1];
      ++i;
    } else if (a.rfind("--data=", 0) == 0) {
      if (!dataDir) dataDir = a.substr(7);
    } else if (a == "serve" && i == 0) {
      serve = true;
    } else if (a == "--") {
      files.insert(files.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "%s: unknown option %s\n", name, a.c_str());
      usage(stderr, name);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (dataDir && dataDir->empty()) {
    std::fprintf(stderr, "%s: --data needs a folder\n", name);
    return 2;
  }
  if (serve) {
    if (!files.empty()) {
      std::fprintf(stderr, "%s: serve takes no file\n", name);
      return 2;
    }
    return plovex::runServe(dataDir.value_or(plovex::defaultDataDir()));
  }
  if (files.size() != 1) {
    usage(stderr, name);
    return 2;
  }
  return plovex::runOpenTool(files[0], dataDir);
}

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

// The program name fills the three %s of the text, so another %s needs another argument. Requested
// help goes to stdout with status 0, and a wrong command line sends the same text to stderr with
// status 2.
void usage(std::FILE* out, const char* name) {
  std::fprintf(out,
               "Usage: %s [--data FOLDER] [--] FILE   open a SQLite database file in Plovex\n"
               "       %s serve [--data FOLDER]       serve the Plovex workbench on 127.0.0.1\n"
               "       %s --help | --version\n"
               "\n"
               "  --data FOLDER, --data=FOLDER  the data folder (default ~/.plovex/data);\n"
               "                                the first one given counts\n"
               "  --                            the next argument is the file, even when it\n"
               "                                begins with a dash\n"
               "  -h, --help                    print this summary\n"
               "  --version                     print the version\n"
               "\n"
               "FILE opens in the running Plovex app when there is one; otherwise in the server\n"
               "for the data folder, started in the background when none runs (its output goes\n"
               "to server.log in the folder), and the address of the database's page is printed.\n"
               "Exit status: 0 done, 1 failed, 2 wrong command line. See plovex(1).\n",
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
  // One pass from left to right: help, version and an unknown option end the run where they stand,
  // before the later checks. So "serve x.db --version" prints the version and returns 0.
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
      // The next argument is taken as the folder whatever it looks like, even --help. A repeated
      // --data is ignored, but its value is still skipped so that it does not become a file.
      if (!dataDir) dataDir = args[i + 1];
      ++i;
    } else if (a.rfind("--data=", 0) == 0) {
      if (!dataDir) dataDir = a.substr(7);
    } else if (a == "serve" && i == 0) {
      // The command counts in first place only; in "--data d serve" the word serve is a file name.
      serve = true;
    } else if (a == "--") {
      files.insert(files.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "%s: unknown option %s\n", name, a.c_str());
      usage(stderr, name);
      return 2;
    } else {
      // A lone "-" also lands here, as the option test asks for more than one character.
      files.push_back(a);
    }
  }
  // Catches both "--data=" and an empty argument after --data.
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
  // The folder goes on as an optional, so the tool can tell a chosen folder from none; serve fills
  // in the default itself.
  return plovex::runOpenTool(files[0], dataDir);
}

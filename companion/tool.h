#pragma once

#include <optional>
#include <string>

namespace plovex {

// `plovex FILE`: opens a database file in the running app, or else through a server for the data
// folder (adopted, or started in the background), and prints the connection's address.
int runOpenTool(const std::string& file, const std::optional<std::string>& dataDir);

// The path of the running executable.
std::string selfExecutable();

}  // namespace plovex

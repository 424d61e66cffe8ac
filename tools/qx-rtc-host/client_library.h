#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qxhost {

// The client library's file name, which the module names as its dependency (its soname).
inline constexpr const char *kClientLibraryName = "libqxrtc_shared.so";

// Loads the client library at `path` before the module, with global scope: it carries the
// soname the module depends on, so the dynamic loader takes it for the module's dependency
// instead of searching the module's run path. Returns an error text, or nothing on success.
std::optional<std::string> preloadClientLibrary(const std::string &path);

// The files of the client libraries loaded into the process (canonical paths), in the
// loader's order: one once the module is loaded.
std::vector<std::string> loadedClientLibraries();

} // namespace qxhost

/*
 * Loads a chosen client library ahead of the module and lists which copies the process really
 * holds, so a caller can compare the two.
 */
#include "client_library.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>

namespace qxhost {

// The path is made absolute because dlopen searches the library directories for a name without a
// slash.
std::optional<std::string> preloadClientLibrary(const std::string &path)
{
	std::error_code error;
	if (!std::filesystem::is_regular_file(path, error)) {
		return "no client library at " + path;
	}
	// Kept for the life of the process, like the module's own dependency.
	if (dlopen(std::filesystem::absolute(path).c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
		const char *why = dlerror();
		return "cannot load the client library " + path + ": " + (why != nullptr ? why : "unknown error");
	}
	return std::nullopt;
}

std::vector<std::string> loadedClientLibraries()
{
	std::vector<std::string> found;
	dl_iterate_phdr(
	    [](dl_phdr_info *info, size_t, void *data) {
		    const std::filesystem::path file = info->dlpi_name != nullptr ? info->dlpi_name : "";
		    // Returning 0 tells dl_iterate_phdr to go on, so further copies are found too.
		    if (file.filename() != kClientLibraryName) {
			    return 0;
		    }
		    std::error_code error;
		    // When the file can no longer be resolved, the loader's own name for it is listed
		    // instead.
		    const std::filesystem::path canonical = std::filesystem::canonical(file, error);
		    static_cast<std::vector<std::string> *>(data)->push_back(error ? file.string()
										   : canonical.string());
		    return 0;
	    },
	    &found);
	return found;
}

} // namespace qxhost

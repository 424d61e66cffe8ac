/*
 * Keeps the panel's settings in one obs_data object, read from a JSON file at construction and
 * written back by save. The setters and storeHotkey change only the object in memory, so a change
 * lasts beyond the process only if save follows. Hotkey bindings sit in a nested object, one array
 * per hotkey name.
 */
#include "panel_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <obs-module.h>
#include <util/platform.h>

namespace {

constexpr const char *kFileName = "panel.json";
constexpr const char *kServerKey = "server";
constexpr const char *kStreamKeyKey = "key";
constexpr const char *kLoginPinKey = "login_pin";
constexpr const char *kHotkeysKey = "hotkeys";
constexpr const char *kDockPlacedKey = "dock_placed";
constexpr const char *kDefaultServer = "qxrtc://127.0.0.1:2000/";

std::string configPath()
{
	// libobs allocates this string, so it is copied and given back with bfree. Without a path the
	// result is empty, and save then writes nothing.
	char *path = obs_module_config_path(kFileName);
	std::string result = path ? path : "";
	bfree(path);
	return result;
}

// The file holds the stream key: it is readable by its owner only from the moment it exists,
// and replaces the old one whole, so a crash never leaves half a file.
bool writeOwnerOnly(const std::string &path, const char *text)
{
	const std::string temporary = path + ".tmp";
	const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
	if (fd < 0) {
		return false;
	}
	// A temporary left by an earlier crash keeps its mode through open.
	bool written = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
	// write may take only part of the text: of 300 bytes it may take 200, and the next round sends
	// the other 100 from offset 200. An error or a zero ends the loop as a failure.
	for (size_t length = std::char_traits<char>::length(text), done = 0; written && done < length;) {
		const ssize_t n = write(fd, text + done, length - done);
		written = n > 0;
		done += written ? static_cast<size_t>(n) : 0;
	}
	// The call stands before `written` in both lines, so the descriptor is closed even after a
	// failed write. Syncing before the rename keeps the final name from pointing to data not yet
	// on disk.
	written = fsync(fd) == 0 && written;
	written = close(fd) == 0 && written;
	if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
		std::remove(temporary.c_str());
		return false;
	}
	return true;
}

} // namespace

PanelSettings::PanelSettings() : path(configPath())
{
	if (!path.empty()) {
		data = obs_data_create_from_json_file(path.c_str());
	}
	if (!data) {
		data = obs_data_create();
	}
	// A default answers only while no value is set; a server field the user has emptied stays
	// empty.
	obs_data_set_default_string(data, kServerKey, kDefaultServer);
}

PanelFields PanelSettings::fields() const
{
	return {obs_data_get_string(data, kServerKey), obs_data_get_string(data, kStreamKeyKey),
		obs_data_get_string(data, kLoginPinKey)};
}

void PanelSettings::setFields(const PanelFields &fields)
{
	obs_data_set_string(data, kServerKey, fields.server.c_str());
	obs_data_set_string(data, kStreamKeyKey, fields.streamKey.c_str());
	obs_data_set_string(data, kLoginPinKey, fields.loginPin.c_str());
}

void PanelSettings::loadHotkey(obs_hotkey_id id, const char *name) const
{
	OBSDataAutoRelease hotkeys = obs_data_get_obj(data, kHotkeysKey);
	OBSDataArrayAutoRelease bindings = obs_data_get_array(hotkeys, name);
	obs_hotkey_load(id, bindings);
}

void PanelSettings::storeHotkey(obs_hotkey_id id, const char *name)
{
	OBSDataAutoRelease hotkeys = obs_data_get_obj(data, kHotkeysKey);
	if (!hotkeys) {
		hotkeys = obs_data_create();
		// The parent takes its own reference to the same object, so the array set below on
		// `hotkeys` ends up in `data`.
		obs_data_set_obj(data, kHotkeysKey, hotkeys);
	}
	OBSDataArrayAutoRelease bindings = obs_hotkey_save(id);
	obs_data_set_array(hotkeys, name, bindings);
}

bool PanelSettings::dockPlaced() const
{
	return obs_data_get_bool(data, kDockPlacedKey);
}

void PanelSettings::setDockPlaced()
{
	obs_data_set_bool(data, kDockPlacedKey, true);
}

void PanelSettings::save() const
{
	if (path.empty()) {
		return;
	}
	// For "/a/b/panel.json" this gives "/a/b". A folder that already exists is no error to
	// os_mkdirs.
	const std::string folder = path.substr(0, path.find_last_of('/'));
	if (os_mkdirs(folder.c_str()) == MKDIR_ERROR || !writeOwnerOnly(path, obs_data_get_json(data))) {
		blog(LOG_WARNING, "[qx-rtc-panel] could not write %s", path.c_str());
	}
}

#pragma once

#include <string>

#include <obs.hpp>

// What the dock's fields hold; a start reads them as they are at that moment.
struct PanelFields {
	std::string server;
	std::string streamKey;
	std::string loginPin;
};

// The panel's own file in OBS's folder of module settings
// (~/.config/obs-studio/plugin_config/qx-rtc-panel/panel.json): the fields, the bindings of
// the panel's hotkeys and whether the dock was placed. Kept per user, not per scene collection,
// as OBS keeps its stream settings; unlike OBS's, the file is readable by its owner only, since
// it holds the stream key. UI thread only.
class PanelSettings {
public:
	// Reads the file; a missing or unreadable one gives the defaults.
	PanelSettings();

	PanelFields fields() const;
	void setFields(const PanelFields &fields);
	// The bindings saved for the hotkey `name`, given to `id`.
	void loadHotkey(obs_hotkey_id id, const char *name) const;
	void storeHotkey(obs_hotkey_id id, const char *name);
	// Whether the dock has been put into OBS's main window once; from then on OBS keeps its
	// place (or keeps it hidden) with the rest of its layout.
	bool dockPlaced() const;
	void setDockPlaced();

	// Writes the file, mode 0600, through a temporary one, so a crash leaves the old file whole.
	void save() const;

private:
	std::string path;
	OBSDataAutoRelease data;
};

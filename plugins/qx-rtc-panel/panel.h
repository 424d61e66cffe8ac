#pragma once

#include <QObject>
#include <QPointer>

#include <obs-frontend-api.h>

#include "output_controller.h"
#include "panel_dock.h"
#include "panel_settings.h"

class QMainWindow;

// The panel as OBS Studio shows it: the dock in OBS's main window (and its Docks menu), the
// hotkeys "QX RTC: Start" and "QX RTC: Stop", the output they drive and the settings file.
// Made at the module's load on the Qt thread; `shutdown` at OBS's exit stops and releases the
// output, saves the settings and withdraws the hotkeys; the destructor does what is still left.
// The dock belongs to OBS's main window, which deletes it.
class Panel : public QObject {
public:
	explicit Panel(QMainWindow *mainWindow);
	~Panel() override;
	Panel(const Panel &) = delete;
	Panel &operator=(const Panel &) = delete;

	// The frontend's and the hotkeys' callbacks. A hotkey may come on any thread (obs-websocket
	// triggers them on its own): its start or stop is queued to the Qt thread.
	void onFrontendEvent(obs_frontend_event event);
	void onHotkey(obs_hotkey_id id, bool pressed);

private:
	void placeDock();
	void start();
	void stop();
	void saveSettings();
	void shutdown();

	PanelSettings settings;
	OutputController controller;
	QPointer<QMainWindow> mainWindow;
	QPointer<PanelDock> dock;
	obs_hotkey_id startHotkey = OBS_INVALID_HOTKEY_ID;
	obs_hotkey_id stopHotkey = OBS_INVALID_HOTKEY_ID;
	bool shutDown = false;
};

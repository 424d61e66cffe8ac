#include "panel.h"

#include <QMainWindow>
#include <QMetaObject>

namespace {

constexpr const char *kStartHotkey = "qx_rtc_panel.start";
constexpr const char *kStopHotkey = "qx_rtc_panel.stop";

void onFrontendEventShim(obs_frontend_event event, void *data)
{
	static_cast<Panel *>(data)->onFrontendEvent(event);
}

void onHotkeyShim(void *data, obs_hotkey_id id, obs_hotkey_t *, bool pressed)
{
	static_cast<Panel *>(data)->onHotkey(id, pressed);
}

} // namespace

Panel::Panel(QMainWindow *window) : mainWindow(window), dock(new PanelDock(settings.fields(), window))
{
	mainWindow->addDockWidget(Qt::RightDockWidgetArea, dock);
	obs_frontend_add_dock(dock);
	dock->showStatus(controller.status());

	connect(&controller, &OutputController::statusChanged, dock, &PanelDock::showStatus);
	connect(dock, &PanelDock::startClicked, this, &Panel::start);
	connect(dock, &PanelDock::stopClicked, this, &Panel::stop);
	connect(dock, &PanelDock::fieldsChanged, this, [this] { settings.setFields(dock->fields()); });
	connect(dock, &PanelDock::editingFinished, this, [this] { settings.save(); });

	startHotkey = obs_hotkey_register_frontend(kStartHotkey, "QX RTC: Start", onHotkeyShim, this);
	stopHotkey = obs_hotkey_register_frontend(kStopHotkey, "QX RTC: Stop", onHotkeyShim, this);
	settings.loadHotkey(startHotkey, kStartHotkey);
	settings.loadHotkey(stopHotkey, kStopHotkey);
	obs_frontend_add_event_callback(onFrontendEventShim, this);
}

Panel::~Panel()
{
	// Without OBS's exit (its frontend is gone by now): only what needs no frontend.
	if (!shutDown) {
		obs_hotkey_unregister(startHotkey);
		obs_hotkey_unregister(stopHotkey);
		controller.release();
	}
}

void Panel::onFrontendEvent(obs_frontend_event event)
{
	if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING) {
		placeDock();
	} else if (event == OBS_FRONTEND_EVENT_EXIT) {
		shutdown();
	}
}

void Panel::placeDock()
{
	// OBS restores its layout before it has finished loading, and a layout of its own that
	// does not know the dock yet leaves it hidden and floating: the first time, it goes into
	// the main window, at the right, shown. Later OBS keeps it where the user left it.
	if (settings.dockPlaced() || !mainWindow || !dock) {
		return;
	}
	mainWindow->addDockWidget(Qt::RightDockWidgetArea, dock);
	dock->setFloating(false);
	dock->show();
	settings.setDockPlaced();
}

void Panel::onHotkey(obs_hotkey_id id, bool pressed)
{
	if (!pressed) {
		return;
	}
	if (id == startHotkey) {
		QMetaObject::invokeMethod(this, &Panel::start, Qt::QueuedConnection);
	} else if (id == stopHotkey) {
		QMetaObject::invokeMethod(this, &Panel::stop, Qt::QueuedConnection);
	}
}

void Panel::start()
{
	controller.start(settings.fields());
}

void Panel::stop()
{
	controller.stop();
}

void Panel::saveSettings()
{
	settings.storeHotkey(startHotkey, kStartHotkey);
	settings.storeHotkey(stopHotkey, kStopHotkey);
	settings.save();
}

void Panel::shutdown()
{
	shutDown = true;
	// OBS calls its event callbacks from the last to the first, so one may remove itself.
	obs_frontend_remove_event_callback(onFrontendEventShim, this);
	saveSettings();
	// After the unregistering no hotkey callback runs (libobs calls them under its hotkey lock).
	obs_hotkey_unregister(startHotkey);
	obs_hotkey_unregister(stopHotkey);
	controller.release();
}

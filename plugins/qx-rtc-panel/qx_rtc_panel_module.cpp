// The module's face toward OBS Studio: its exports. The panel needs OBS Studio's frontend (its
// main window); in a host without one, such as a plain libobs program, the module declines to
// load.

#include <QMainWindow>

#include <obs-frontend-api.h>
#include <obs-module.h>

#include "panel.h"

OBS_DECLARE_MODULE()

namespace {

Panel *panel = nullptr;

} // namespace

MODULE_EXPORT const char *obs_module_description(void)
{
	return "The QX RTC dock: publishes OBS's program into an RTC room through the qx-rtc-output module.";
}

MODULE_EXPORT bool obs_module_load(void)
{
	auto *mainWindow = static_cast<QMainWindow *>(obs_frontend_get_main_window());
	if (!mainWindow) {
		blog(LOG_WARNING, "[qx-rtc-panel] not loaded: no OBS Studio main window in this process");
		return false;
	}
	panel = new Panel(mainWindow);
	blog(LOG_INFO, "[qx-rtc-panel] loaded");
	return true;
}

MODULE_EXPORT void obs_module_unload(void)
{
	delete panel;
	panel = nullptr;
}

-- QX RTC panel: publishes OBS's program and mix into an RTC room through one `qx_rtc_output`.
-- Load it with Tools > Scripts > + ; it needs the qx-rtc-output module installed.
--
-- Threads, as OBS's Lua scripting runs a script: the panel (its buttons, fields, redraws) on
-- OBS's UI thread, the hotkeys on OBS's scripting thread, the output's status signal on the
-- module's worker thread. Only UI-thread code writes the script's settings, which the panel
-- reads; the others keep the status in a variable and log it. Every entry holds the script's
-- lock; the output is released in script_unload, which OBS runs on exit after it has cut the
-- script's callbacks off, so no status handler waits for the lock while the release waits for
-- the module's worker.

obs = obslua

local LOG_PREFIX = "[qx-rtc-panel] "
local OUTPUT_TYPE = "qx_rtc_output"
local OUTPUT_NAME = "qx-rtc-panel"
-- OBS's custom service: its URL and key are what the output joins to the service address.
local SERVICE_TYPE = "rtmp_custom"
local STATUS_SIGNAL = "on_qx_push_status"
local STATUS_PUBLISHING = 2
local STATUS_FAILED = 4

-- The script's settings keys.
local KEY_SERVER = "server"
local KEY_STREAM_KEY = "key"
local KEY_LOGIN_PIN = "login_pin"
local KEY_STATUS = "status"

local HOTKEY_START = "qx_rtc_panel.start"
local HOTKEY_STOP = "qx_rtc_panel.stop"

local settings = nil
-- The fields as script_update last gave them (on the UI thread), for starts from any thread.
local fields = {[KEY_SERVER] = "", [KEY_STREAM_KEY] = "", [KEY_LOGIN_PIN] = ""}
local output = nil
local service = nil
local state = "stopped"
local status_text = "stopped"
local hotkey_start = obs.OBS_INVALID_HOTKEY_ID
local hotkey_stop = obs.OBS_INVALID_HOTKEY_ID

local function set_status(new_state, text)
	state = new_state
	if text ~= status_text then
		status_text = text
		obs.script_log(obs.LOG_INFO, LOG_PREFIX .. "status: " .. text)
	end
end

-- UI thread only: what the panel's status line shows at its next redraw.
local function show_status()
	if settings ~= nil then
		obs.obs_data_set_string(settings, KEY_STATUS, status_text)
	end
end

local function on_push_status(calldata)
	local status = obs.calldata_int(calldata, "status")
	if status == STATUS_PUBLISHING then
		set_status("publishing", "publishing in room " .. (obs.calldata_string(calldata, "conferenceid") or ""))
	elseif status == STATUS_FAILED then
		local reason = output ~= nil and obs.obs_output_get_last_error(output) or nil
		set_status("failed", "failed: " .. (reason or "no reason given"))
	end
end

local function ensure_output()
	if output ~= nil then
		return true
	end
	service = obs.obs_service_create_private(SERVICE_TYPE, OUTPUT_NAME .. "-service", nil)
	output = obs.obs_output_create(OUTPUT_TYPE, OUTPUT_NAME, nil, nil)
	if output == nil or service == nil then
		obs.obs_output_release(output)
		obs.obs_service_release(service)
		output = nil
		service = nil
		set_status("failed", "failed: no output of type " .. OUTPUT_TYPE .. " (is the qx-rtc-output module installed?)")
		return false
	end
	-- OBS connects a script's handler later, on its scripting thread, which is also the one that
	-- runs hotkeys: the output is made at load, so that the handler is in place before a start.
	obs.signal_handler_connect(obs.obs_output_get_signal_handler(output), STATUS_SIGNAL, on_push_status)
	return true
end

local function configure()
	local service_settings = obs.obs_data_create()
	obs.obs_data_set_string(service_settings, "server", fields[KEY_SERVER])
	obs.obs_data_set_string(service_settings, "key", fields[KEY_STREAM_KEY])
	obs.obs_service_update(service, service_settings)
	obs.obs_data_release(service_settings)

	local output_settings = obs.obs_data_create()
	obs.obs_data_set_string(output_settings, KEY_LOGIN_PIN, fields[KEY_LOGIN_PIN])
	obs.obs_output_update(output, output_settings)
	obs.obs_data_release(output_settings)

	obs.obs_output_set_service(output, service)
end

local function start()
	if state == "publishing" or state == "starting" then
		return
	end
	if not ensure_output() then
		return
	end
	-- A failed run leaves the output capturing; a new attempt begins from a stopped output.
	if obs.obs_output_active(output) then
		obs.obs_output_stop(output)
	end
	configure()
	set_status("starting", "starting")
	if not obs.obs_output_start(output) then
		set_status("failed", "failed: " .. (obs.obs_output_get_last_error(output) or "the output did not start"))
	end
end

local function stop()
	if output ~= nil and obs.obs_output_active(output) then
		obs.obs_output_stop(output)
	end
	set_status("stopped", "stopped")
end

-- script_unload's: OBS 29 gives script_log no script there, so it stays silent (the module
-- logs its own stop).
local function release_output()
	if output == nil then
		return
	end
	if obs.obs_output_active(output) then
		obs.obs_output_stop(output)
	end
	obs.obs_output_release(output)
	obs.obs_service_release(service)
	output = nil
	service = nil
end

-- A button's press: true makes the panel redraw, with the status as it is now.
local function on_start_clicked()
	start()
	show_status()
	return true
end

local function on_stop_clicked()
	stop()
	show_status()
	return true
end

-- A hotkey's: the same, but off the UI thread, so the panel shows it at its next redraw.
local function on_start_hotkey(pressed)
	if pressed then
		start()
	end
end

local function on_stop_hotkey(pressed)
	if pressed then
		stop()
	end
end

local function on_field_changed()
	show_status()
	return true
end

function script_description()
	return "<b>QX RTC panel</b><br>Publishes OBS's program and audio into a room of the RTC service "
		.. "through the qx-rtc-output module. Hotkeys: \"QX RTC: Start\" and \"QX RTC: Stop\"."
end

function script_defaults(defaults)
	obs.obs_data_set_default_string(defaults, KEY_SERVER, "qxrtc://127.0.0.1:2000/")
	obs.obs_data_set_default_string(defaults, KEY_STATUS, "stopped")
end

function script_properties()
	show_status()
	local props = obs.obs_properties_create()
	local edits = {
		obs.obs_properties_add_text(props, KEY_SERVER, "Server URL", obs.OBS_TEXT_DEFAULT),
		obs.obs_properties_add_text(props, KEY_STREAM_KEY, "Stream key", obs.OBS_TEXT_PASSWORD),
		obs.obs_properties_add_text(props, KEY_LOGIN_PIN, "Login pin", obs.OBS_TEXT_DEFAULT),
	}
	for _, field in ipairs(edits) do
		obs.obs_property_set_modified_callback(field, on_field_changed)
	end
	obs.obs_properties_add_button(props, "start", "Start", on_start_clicked)
	obs.obs_properties_add_button(props, "stop", "Stop", on_stop_clicked)
	obs.obs_properties_add_text(props, KEY_STATUS, "Status", obs.OBS_TEXT_INFO)
	return props
end

function script_update(script_settings)
	for key in pairs(fields) do
		fields[key] = obs.obs_data_get_string(script_settings, key)
	end
end

function script_load(script_settings)
	settings = script_settings
	hotkey_start = obs.obs_hotkey_register_frontend(HOTKEY_START, "QX RTC: Start", on_start_hotkey)
	hotkey_stop = obs.obs_hotkey_register_frontend(HOTKEY_STOP, "QX RTC: Stop", on_stop_hotkey)
	for id, key in pairs({[hotkey_start] = HOTKEY_START, [hotkey_stop] = HOTKEY_STOP}) do
		local saved = obs.obs_data_get_array(script_settings, key)
		obs.obs_hotkey_load(id, saved)
		obs.obs_data_array_release(saved)
	end
	obs.script_log(obs.LOG_INFO, LOG_PREFIX .. "loaded")
	ensure_output()
	-- A status saved by an earlier session is not this session's.
	show_status()
end

function script_save(script_settings)
	for id, key in pairs({[hotkey_start] = HOTKEY_START, [hotkey_stop] = HOTKEY_STOP}) do
		local bindings = obs.obs_hotkey_save(id)
		obs.obs_data_set_array(script_settings, key, bindings)
		obs.obs_data_array_release(bindings)
	end
end

function script_unload()
	release_output()
end

"""The panel in the real OBS Studio: the dock "QX RTC" of the module qx-rtc-panel, installed per
user with scripts/install.sh beside the output module, there at OBS's start, driven through
obs-websocket's TriggerHotkeyByName (the dock's buttons and the hotkeys run the same code), and
read back from OBS's log, the panel's settings file and the loopback room's recording.

    obs_panel_test.py CASE --source DIR --build DIR --artefacts DIR
"""

import argparse
import json
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import obs_session
from obs_session import ObsSession

START = "qx_rtc_panel.start"
STOP = "qx_rtc_panel.stop"
PANEL = {"server": "qxrtc://127.0.0.1:2000/", "key": "panel-live?panel-secret", "login_pin": "panel-pin"}


class Case:
    def __init__(self, arguments):
        self.arguments = arguments
        self.root = Path(tempfile.mkdtemp(prefix="qx-obs-"))
        self.home = self.root / "home"
        self.work = self.root / "work"
        self.home.mkdir()
        self.work.mkdir()
        self.plugins = self.home / ".config" / "obs-studio" / "plugins"
        self.plugin = self.plugins / "qx-rtc-output"
        self.panel = self.plugins / "qx-rtc-panel"
        self.tone = self.work / "tone.wav"
        obs_session.write_tone(self.tone)
        self.session = None

    def install(self, *options):
        env = {"HOME": str(self.home), "PATH": "/usr/bin:/bin"}
        subprocess.run(["bash", str(Path(self.arguments.source) / "scripts" / "install.sh"), "--user",
                        "--build", self.arguments.build, "--no-build", *options],
                       env=env, check=True, capture_output=True, text=True)

    def run_obs(self, environment=None):
        obs_session.write_config(self.home, PANEL, self.tone)
        self.session = ObsSession(self.home, self.work, environment)
        self.session.start()
        return self.session

    def artefacts(self):
        folder = Path(self.arguments.artefacts)
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    def close(self, name):
        if self.session is not None:
            (self.artefacts() / f"{name}-obs.log").write_text(self.session.log_text())
            self.session.close()
        shutil.rmtree(self.root, ignore_errors=True)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


# What OBS logs once it has released every output and script, and cleared its scenes.
OBS_TORN_DOWN = "All scene data cleared"
OUR_LIBRARIES = ("qx-rtc-output.so", "qx-rtc-panel.so", "libqxrtc_shared.so")


def check_quit(obs):
    """Quits OBS as its window's close does; exit status 0. Debian's OBS 29 itself now and then
    faults on its main thread after its teardown, painting widgets (Qt, its SVG icon engine); that
    is let pass, noted, only when the kernel places the fault in a library not ours and OBS had
    logged the end of its teardown."""
    status = obs.quit()
    if status == 0:
        return
    site = obs.crash_site()
    if status == -signal.SIGSEGV and site is not None and site not in OUR_LIBRARIES \
            and OBS_TORN_DOWN in obs.log_text():
        print(f"note: OBS faulted in {site} after its teardown (exit {status}); not the module's")
        return
    raise AssertionError(f"OBS exited with {status} (fault: {site})")


def show_panel(obs, artefacts):
    """A picture of the screen with the dock as it is (its status line as the last status left
    it, nobody touching it), then Settings > Hotkeys filtered to the panel's hotkeys. OBS's window
    starts at the top left of the screen at its default size (no window manager), so the places
    clicked are fixed."""
    time.sleep(2)
    obs.screenshot(artefacts / "obs-panel.png")
    obs.xdotool("mousemove", "980", "649", "click", "1")
    obs_session.wait_for(lambda: obs.windows("^Settings$"), "the Settings window")
    time.sleep(2)
    obs.xdotool("mousemove", "111", "212", "click", "1")
    time.sleep(1)
    obs.xdotool("mousemove", "418", "28", "click", "1")
    obs.xdotool("type", "QX RTC")
    time.sleep(2)
    obs.screenshot(artefacts / "obs-hotkeys.png")
    obs.xdotool("key", "Escape")


def publishes_stops_and_quits(case):
    """Start publishes, Stop ends it, a second Start publishes again, quitting while publishing
    leaves a final recording and exit status 0."""
    case.install()
    check((case.plugin / "bin" / "64bit" / "libqxrtc_shared.so").exists(), "the client library beside the module")
    check((case.panel / "bin" / "64bit" / "qx-rtc-panel.so").exists(), "the panel in a folder of its own")
    record = case.work / "room"
    obs = case.run_obs({"QXRTC_LOOPBACK": f"record={record}"})
    log = obs.log_text()
    check("qx-rtc-output.so" in log and "qx-rtc-panel.so" in log, "OBS did not load the per-user modules")
    check("[qx-rtc-panel] loaded" in log, "the panel is not there at OBS's start")

    obs.hotkey(START)
    obs.wait_for_log("[qx-rtc-panel] status: publishing in room ")
    obs.wait_for_log("rtc-output publishing in room ")
    obs.hotkey(STOP)
    obs.wait_for_log("[qx-rtc-panel] status: stopped")
    mark = len(obs.log_text())
    obs.hotkey(START)
    obs.wait_for_log("[qx-rtc-panel] status: publishing in room ", after=mark)
    show_panel(obs, case.artefacts())
    time.sleep(2)

    check_quit(obs)
    log = obs.log_text()
    check("rtc-output stop" in log and "rtc-output destroy" in log, "the output was not stopped and released")
    check("panel-secret" not in log, "the stream key's secret is in OBS's log")
    # Written at OBS's exit: the fields as they were, and the dock placed for the next start.
    settings_path = obs_session.panel_settings_path(case.home)
    saved = json.loads(settings_path.read_text())
    # It holds the stream key.
    check(stat.S_IMODE(settings_path.stat().st_mode) == 0o600, f"the panel's settings file is {oct(settings_path.stat().st_mode)}")
    check({key: saved.get(key) for key in PANEL} == PANEL, f"the panel's fields after the exit: {saved}")
    check(saved.get("dock_placed") is True, f"the panel did not save its settings at OBS's exit: {saved}")
    rooms = sorted(record.glob("*.json"))
    check(len(rooms) == 2, f"two rooms recorded, found {rooms}")
    for summary_path in rooms:
        summary = json.loads(summary_path.read_text())
        check(summary["video"]["accepted"] > 0, f"{summary_path.name}: no video")
        check(summary["audio"]["accepted"] > 0, f"{summary_path.name}: no audio")
        with wave.open(str(summary_path.with_suffix(".wav"))) as sound:
            samples = sound.readframes(sound.getnframes())
        loudest = max(abs(int.from_bytes(samples[i:i + 2], "little", signed=True)) for i in range(0, len(samples), 64))
        check(loudest > 1000, f"{summary_path.name}: the tone is not in the recording (peak {loudest})")
        y4m = summary_path.with_suffix(".y4m").read_bytes()
        check(y4m.count(b"FRAME") > 0, f"{summary_path.name}: no frame in the video")


def reports_a_failure(case):
    """A login that fails shows "failed" with the module's reason; the next Start is a new attempt."""
    case.install()
    obs = case.run_obs({"QXRTC_LOOPBACK": "login=fail"})
    for attempt in range(2):
        mark = len(obs.log_text())
        obs.hotkey(START)
        obs.wait_for_log("[qx-rtc-panel] status: failed: login failed", after=mark)
        obs.wait_for_log("rtc-output login failed", after=mark)
    check_quit(obs)


def publishes_after_a_failure(case):
    """A failure shows "failed" with the reason; once the service lets the login in (here the
    loopback refuses only the first), a second Start publishes. Nothing is retried on its own."""
    case.install()
    obs = case.run_obs({"QXRTC_LOOPBACK": "login=fail:1"})
    obs.hotkey(START)
    obs.wait_for_log("[qx-rtc-panel] status: failed: login failed")
    obs.wait_for_log("rtc-output login failed")
    time.sleep(2)
    obs.screenshot(case.artefacts() / "obs-panel-failed.png")
    log = obs.log_text()
    check("status: publishing" not in log and "rtc-output publishing" not in log, "published without a second Start")
    mark = len(log)
    obs.hotkey(START)
    obs.wait_for_log("[qx-rtc-panel] status: publishing in room ", after=mark)
    obs.wait_for_log("rtc-output publishing in room ", after=mark)
    check_quit(obs)


def uninstall_leaves_obs_without_the_module(case):
    """The module finds its client library in both layouts (run path), the uninstall removes
    everything the install put down (both modules), and OBS then starts without them."""
    case.install()
    dynamic = subprocess.run(["readelf", "-d", str(case.plugin / "bin" / "64bit" / "qx-rtc-output.so")],
                             check=True, capture_output=True, text=True).stdout
    check("Library runpath: [$ORIGIN:$ORIGIN/..]" in dynamic, f"the module's run path: {dynamic}")
    installed = sorted(p for p in case.home.rglob("*"))
    case.install("--uninstall")
    left = sorted(p for p in case.home.rglob("*"))
    check(not case.plugin.exists() and not case.panel.exists(),
          f"left behind: {[str(p) for p in left if 'qx-rtc-' in str(p)]}")
    check(len(installed) > len(left), "nothing was removed")
    obs = case.run_obs()
    lines = [line for line in obs.log_text().splitlines() if "qx" in line.lower() and "QxPanel" not in line]
    check_quit(obs)
    check(not any("qx-rtc-" in line or "rtc-output" in line for line in lines),
          f"module lines in OBS's log: {lines}")


CASES = {
    "publishes_stops_and_quits": publishes_stops_and_quits,
    "reports_a_failure": reports_a_failure,
    "publishes_after_a_failure": publishes_after_a_failure,
    "uninstall_leaves_obs_without_the_module": uninstall_leaves_obs_without_the_module,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--artefacts", required=True)
    arguments = parser.parse_args()
    case = Case(arguments)
    try:
        CASES[arguments.case](case)
    finally:
        case.close(arguments.case)
    print(f"{arguments.case}: passed")


if __name__ == "__main__":
    sys.exit(main())

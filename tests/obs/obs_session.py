"""OBS Studio run as a user runs it, for the panel's tests: its own HOME with a profile, a scene
collection, the panel's settings file, obs-websocket on 127.0.0.1 without authentication, and an
Xvfb that the session starts and stops by pid. Everything is torn down by pid, never by name."""

import json
import re
import os
import signal
import struct
import subprocess
import time
import wave
import zlib
import math
from pathlib import Path

import websocket  # Debian's python3-websocket

WEBSOCKET_PORT = 4455
COLLECTION = "QxPanel"
PROFILE = "QxPanel"
# Generous: OBS starts in a few seconds, on a loaded machine in many more.
DEADLINE_S = 120


def wait_for(predicate, what, deadline_s=DEADLINE_S, process=None):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        if process is not None and process.poll() is not None:
            raise AssertionError(f"OBS ended (status {process.returncode}) while waiting for {what}")
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def write_tone(path, seconds=2, rate=48000, hz=440):
    frames = bytearray()
    for n in range(seconds * rate):
        sample = int(12000 * math.sin(2 * math.pi * hz * n / rate))
        frames += struct.pack("<hh", sample, sample)
    with wave.open(str(path), "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(bytes(frames))


def panel_settings_path(home):
    """The file where the panel keeps its fields (OBS's folder of module settings)."""
    return home / ".config" / "obs-studio" / "plugin_config" / "qx-rtc-panel" / "panel.json"


def write_config(home, panel_settings, tone_path):
    config = home / ".config" / "obs-studio"
    (config / "basic" / "profiles" / PROFILE).mkdir(parents=True, exist_ok=True)
    (config / "basic" / "scenes").mkdir(parents=True, exist_ok=True)
    # FirstRun and the version seen keep the wizard and the release notes away.
    (config / "global.ini").write_text(f"""[General]
FirstRun=true
LastVersion={(29 << 24) | 2}
EnableAutoUpdates=false
ConfirmOnExit=false
[Basic]
Profile={PROFILE}
ProfileDir={PROFILE}
SceneCollection={COLLECTION}
SceneCollectionFile={COLLECTION}
ConfigOnNewProfile=false
[OBSWebSocket]
FirstLoad=false
ServerEnabled=true
ServerPort={WEBSOCKET_PORT}
AlertsEnabled=false
AuthRequired=false
""")
    (config / "basic" / "profiles" / PROFILE / "basic.ini").write_text(f"""[General]
Name={PROFILE}
[Video]
BaseCX=640
BaseCY=360
OutputCX=640
OutputCY=360
FPSType=0
FPSCommon=30
ColorFormat=NV12
[Audio]
SampleRate=48000
ChannelSetup=Stereo
""")
    scene = {
        "name": COLLECTION,
        "current_scene": "Scene",
        "current_program_scene": "Scene",
        "scene_order": [{"name": "Scene"}],
        "sources": [
            {"id": "scene", "versioned_id": "scene", "name": "Scene",
             "settings": {"id_counter": 2, "items": [
                 {"name": "Colour", "id": 1, "visible": True},
                 {"name": "Tone", "id": 2, "visible": True}]}},
            {"id": "color_source", "versioned_id": "color_source_v3", "name": "Colour",
             "settings": {"color": 0xFF3070E0, "width": 640, "height": 360}},
            {"id": "ffmpeg_source", "versioned_id": "ffmpeg_source", "name": "Tone",
             "settings": {"is_local_file": True, "local_file": str(tone_path), "looping": True}},
        ],
    }
    (config / "basic" / "scenes" / f"{COLLECTION}.json").write_text(json.dumps(scene))
    panel = panel_settings_path(home)
    panel.parent.mkdir(parents=True, exist_ok=True)
    panel.write_text(json.dumps(panel_settings))


class ObsSession:
    """One OBS process on a private Xvfb, with HOME and working directory of its own."""

    def __init__(self, home, work, environment=None):
        self.home = Path(home)
        self.work = Path(work)
        self.environment = environment or {}
        self.xvfb = None
        self.obs = None
        self.display = None
        self.socket = None
        self.request_id = 0

    @property
    def log_dir(self):
        return self.home / ".config" / "obs-studio" / "logs"

    def log_text(self):
        logs = sorted(self.log_dir.glob("*.txt")) if self.log_dir.exists() else []
        return logs[-1].read_text(errors="replace") if logs else ""

    def start(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise AssertionError("Xvfb reported no display")
        self.display = f":{number}"
        env = {key: value for key, value in os.environ.items() if not key.startswith(("LD_PRELOAD", "XDG_"))}
        # OBS's Qt and PulseAudio keep their runtime files in the session's own folders, not in /tmp.
        runtime = self.home / "runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        env.update({"HOME": str(self.home), "DISPLAY": self.display, "LIBGL_ALWAYS_SOFTWARE": "1",
                    "XDG_RUNTIME_DIR": str(runtime), "TMPDIR": str(self.work)})
        env.update(self.environment)
        self.stdout = open(self.work / "obs.stdout", "w")
        self.obs = subprocess.Popen(
            ["obs", "--multi", "--collection", COLLECTION, "--profile", PROFILE],
            cwd=self.work, env=env, stdout=self.stdout, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.socket = wait_for(self._connect, "obs-websocket on 127.0.0.1", process=self.obs)
        wait_for(lambda: "[qx-rtc-panel] loaded" in self.log_text() or "==== Startup complete" in self.log_text(),
                 "OBS's startup", process=self.obs)

    def _connect(self):
        try:
            ws = websocket.create_connection(f"ws://127.0.0.1:{WEBSOCKET_PORT}", timeout=30,
                                             subprotocols=["obswebsocket.json"])
        except (OSError, websocket.WebSocketException):
            return None
        hello = json.loads(ws.recv())
        assert hello["op"] == 0 and "authentication" not in hello["d"], hello
        ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 0}}))
        identified = json.loads(ws.recv())
        assert identified["op"] == 2, identified
        return ws

    def request(self, request_type, data=None):
        self.request_id += 1
        ident = str(self.request_id)
        self.socket.send(json.dumps({"op": 6, "d": {"requestType": request_type, "requestId": ident,
                                                      "requestData": data or {}}}))
        while True:
            message = json.loads(self.socket.recv())
            if message["op"] == 7 and message["d"]["requestId"] == ident:
                status = message["d"]["requestStatus"]
                assert status["result"], f"{request_type}: {status}"
                return message["d"].get("responseData", {})

    def hotkey(self, name):
        self.request("TriggerHotkeyByName", {"hotkeyName": name})

    def wait_for_log(self, text, after=0):
        return wait_for(lambda: text in self.log_text()[after:], f"'{text}' in OBS's log", process=self.obs)

    def xdotool(self, *arguments):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(["xdotool", *arguments], env=env, check=True, capture_output=True,
                              text=True).stdout

    def windows(self, title):
        """The ids of the windows whose title matches the regular expression `title` (none yet: [])."""
        env = dict(os.environ, DISPLAY=self.display)
        found = subprocess.run(["xdotool", "search", "--name", title], env=env, capture_output=True, text=True)
        return found.stdout.split()

    def screenshot(self, png_path):
        env = dict(os.environ, DISPLAY=self.display)
        dump = subprocess.run(["xwd", "-root", "-silent"], env=env, check=True, capture_output=True).stdout
        write_png(png_path, *xwd_pixels(dump))

    def quit(self):
        """Closes OBS as its window's close does (OBS takes SIGINT for that); its exit status."""
        if self.socket is not None:
            self.socket.close()
            self.socket = None
        self.obs.send_signal(signal.SIGINT)
        try:
            return self.obs.wait(DEADLINE_S)
        except subprocess.TimeoutExpired:
            self.obs.kill()
            self.obs.wait()
            raise AssertionError("OBS did not quit")

    def crash_site(self):
        """The library in which OBS's main thread faulted, as the kernel logged it; None when the
        kernel log has no such line (or cannot be read)."""
        found = subprocess.run(["dmesg"], capture_output=True, text=True)
        sites = re.findall(rf"\[{self.obs.pid}\][: ].* in ([^\[\s]+)\[", found.stdout)
        return sites[-1] if sites else None

    def close(self):
        if self.socket is not None:
            self.socket.close()
        for process in (self.obs, self.xvfb):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        if self.obs is not None:
            self.stdout.close()


def xwd_pixels(dump):
    """The root window of an `xwd` dump of a TrueColor screen (24 or 32 bits a pixel) as RGB rows."""
    header = struct.unpack(">25I", dump[:100])
    header_size, width, height = header[0], header[4], header[5]
    byte_order, bits_per_pixel, bytes_per_line, colours = header[7], header[11], header[12], header[19]
    step = bits_per_pixel // 8
    if step not in (3, 4):
        raise AssertionError(f"xwd: {bits_per_pixel} bits a pixel")
    pixels = dump[header_size + 12 * colours:]
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + step * width]
        # Least significant byte first: blue, green, red.
        blue, green, red = (line[0::step], line[1::step], line[2::step]) if byte_order == 0 else \
            (line[step - 1::step], line[step - 2::step], line[step - 3::step])
        row = bytearray(3 * width)
        row[0::3], row[1::3], row[2::3] = red, green, blue
        rows.append(bytes(row))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + row for row in rows)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                           + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))

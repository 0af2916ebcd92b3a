#!/usr/bin/python3
"""A page on the dev origin, in a real Chromium, against the built app.

Everything a page author's page does, through the browser's own fetch,
WebSocket, media elements, service worker and WebCodecs, with the app's real
window answered through its accessibility tree: pairing, a folder granted in
the real picker, the listing, a clip played and sought in a <video> through
docs/pages/media-worker.js, a phone clip shown upright, an upload read back
byte for byte, a player session whose preview frames the page decodes, an
export played back, a note on the audio socket heard on a null sink, and a
refused origin refused.

Usage: pages_browser_test.py BUILD_DIR SOURCE_DIR
Exits 77 (skipped) only where Chromium cannot start.
"""

import base64
import contextlib
import ctypes
import fcntl
import functools
import http.server
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
PROGRAM = os.path.join(BUILD, "app", "tarnwick-quillmoor")
HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(SOURCE, "docs", "pages", "media-worker.js")
DEV_ORIGIN = "http://localhost:5173"
# Only stops a step that would never end; a busy machine is slow, not stuck.
PATIENCE = 120
STARTED = time.monotonic()


def say(*words):
    print(f"[{time.monotonic() - STARTED:6.1f}s]", *words, flush=True)


failures = []


def check(ok, what, seen=None):
    say("ok  " if ok else "FAIL", what, "" if ok else f"-- seen: {seen!r}")
    if not ok:
        failures.append(what)


def until(ready, what, patience=PATIENCE):
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        value = ready()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("gave up waiting for " + what)


# --- a loopback of the test's own -------------------------------------------

def own_loopback():
    """Moves this process (and what it starts) into a network namespace of its
    own with the loopback up, so the app's fixed ports and the dev origin's
    port meet no other run on this machine. False where that is not allowed."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, request))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP
    return True


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


# --- the desktop: display, session bus, sound server -------------------------

class Processes:
    def __init__(self):
        self.started = []

    def start(self, argv, log, **kw):
        out = open(log, "wb")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, **kw)
        self.started.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.started):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def stop_leftovers(home):
    """Ends what the session bus started on the test's behalf (the
    accessibility bus and its registry), known by the test's folder."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if home.encode() in f.read():
                    os.kill(int(pid), signal.SIGTERM)


def start_desktop(procs, home):
    env = os.environ
    for name in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "SESSION_MANAGER"):
        env.pop(name, None)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": home + "/data",
        "XDG_CONFIG_HOME": home + "/config",
        "XDG_CACHE_HOME": home + "/cache",
        "XDG_STATE_HOME": home + "/state",
        "XDG_RUNTIME_DIR": home,
        "GSETTINGS_BACKEND": "memory",
        "GTK_USE_PORTAL": "0",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
    })
    os.chmod(home, 0o700)
    # The display: Xvfb names a free one itself.
    read, write = os.pipe()
    procs.start(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                home + "/xvfb.log", pass_fds=(write,))
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise AssertionError("Xvfb did not start: " + open(home + "/xvfb.log").read())
        number += chunk
    os.close(read)
    env["DISPLAY"] = ":" + number.decode().strip()
    # A session bus, on which the accessibility bus starts.
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, check=True).stdout.split()
    env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
    bus_pid = int(bus[1])
    # A sound server with a null sink whose monitor the test records.
    with open(home + "/default.pa", "w") as f:
        f.write("load-module module-native-protocol-unix\n"
                "load-module module-null-sink sink_name=tap\n"
                "load-module module-null-source source_name=quiet\n"
                "set-default-sink tap\nset-default-source quiet\n")
    env["PULSE_SERVER"] = "unix:" + home + "/pulse/native"
    env["SDL_AUDIODRIVER"] = "pulseaudio"
    procs.start(["pulseaudio", "-n", "-F", home + "/default.pa", "--daemonize=no", "--exit-idle-time=-1",
                 "--use-pid-file=no", "--disallow-exit", "--log-target=stderr"], home + "/pulseaudio.log")
    until(lambda: subprocess.run(["pactl", "info"], capture_output=True).returncode == 0, "the sound server")
    return bus_pid


# --- media the page uses -----------------------------------------------------

def ffmpeg(*args):
    subprocess.run(["/usr/bin/ffmpeg", "-v", "error", *args, "-y"], check=True)


def make_media(folder):
    os.makedirs(folder)
    # Four seconds with a moving picture and a tone.
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
           "sine=frequency=440:duration=4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
           "-movflags", "+faststart", os.path.join(folder, "clip.mp4"))
    # A phone's portrait clip: stored lying down (red left, blue right),
    # marked to be turned a quarter clockwise, so red is on top when upright.
    flat = os.path.join(folder, "..", "flat.mp4")
    ffmpeg("-f", "lavfi", "-i", "color=red:s=80x120:r=25:d=2", "-f", "lavfi", "-i", "color=blue:s=80x120:r=25:d=2",
           "-filter_complex", "hstack", "-c:v", "libx264", "-pix_fmt", "yuv420p", flat)
    ffmpeg("-i", flat, "-c", "copy", "-metadata:s:v:0", "rotate=90", os.path.join(folder, "phone.mp4"))


def ffmpeg_picture(path):
    """The first picture of a clip as ffmpeg shows it (turned as its file
    says): its size and the colours at a quarter and three quarters down."""
    size = subprocess.run(["/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                           "stream=width,height:stream_side_data=rotation", "-of", "json", path],
                          capture_output=True, text=True, check=True)
    stream = json.loads(size.stdout)["streams"][0]
    turned = any(abs(d.get("rotation", 0)) in (90, 270) for d in stream.get("side_data_list", []))
    w, h = (stream["height"], stream["width"]) if turned else (stream["width"], stream["height"])
    rgb = subprocess.run(["/usr/bin/ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    at = lambda x, y: list(rgb[(y * w + x) * 3:(y * w + x) * 3 + 3])
    return {"width": w, "height": h, "top": at(w // 2, h // 4), "bottom": at(w // 2, 3 * h // 4)}


def same_colour(a, b):
    return all(abs(x - y) < 40 for x, y in zip(a, b))


# --- the page's server on the dev origin ------------------------------------

class Pages(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=HERE, **kw)

    def do_GET(self):
        if self.path == "/media-worker.js":
            body = open(WORKER, "rb").read()
            self.send_response(200)
            self.send_header("Content-Type", "text/javascript")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def log_message(self, *a):
        pass


class DualStack(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def serve_pages(port):
    server = DualStack(("::", port), Pages)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# --- Chromium --------------------------------------------------------------

def start_chromium(profile):
    """The driven browser, or the reason it cannot start."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        return None, f"selenium is not installed ({e})"
    for path in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.path.exists(path):
            return None, path + " is not installed"
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    except Exception as e:  # the driver or the browser did not come up
        return None, f"Chromium could not start: {str(e).splitlines()[0]}"
    driver.set_script_timeout(PATIENCE * 2)
    return driver, None


def call(driver, expression):
    """Awaits an expression of the page; its JSON value, or raises with the
    page's error."""
    got = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        f"Promise.resolve().then(async () => ({expression}))"
        ".then((v) => done({ok: v}), (e) => done({error: String(e && e.stack || e)}));")
    if "error" in got:
        raise AssertionError(f"{expression}: {got['error']}")
    return got["ok"]


# --- the app's window, through its accessibility tree ------------------------

def accessible_app():
    import pyatspi
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "tarnwick-quillmoor":
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def find(role, name_starts, root=None):
    """The first node of `role` whose name begins `name_starts`, or None."""
    root = root or accessible_app()
    for node in walk(root):
        try:
            if node.getRoleName() == role and (node.name or "").startswith(name_starts):
                return node
        except Exception:
            continue
    return None


def text_of(root):
    parts = []
    for node in walk(root):
        try:
            t = node.queryText()
            parts.append(t.getText(0, t.characterCount))
        except Exception:
            pass
    return " ".join(parts)


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("press", "click", "activate", "jump", "toggle"):
            return action.doAction(i)
    return action.doAction(0)


def pick_folder_in_panel(folder):
    """Answers the open folder panel with `folder`, a child of the folder it
    shows, as the user does: selects its row in the list, then presses Open."""
    name = os.path.basename(folder)
    panel = until(lambda: find("file chooser", ""), "the folder panel")
    cell = until(lambda: find("table cell", name, panel), "the folder's row in the panel")
    while cell.parent.getRoleName() != "table":
        cell = cell.parent
    table = cell.parent.queryTable()
    if not table.addRowSelection(table.getRowAtIndex(cell.getIndexInParent())):
        raise AssertionError("the folder's row could not be selected")
    press(until(lambda: find("push button", "Open", panel), "the panel's Open button"))


# --- the sound on the null sink --------------------------------------------

class Recorder:
    def __init__(self, procs, path):
        self.path = path
        procs.start(["parec", "-d", "tap.monitor", "--format=s16le", "--rate=48000", "--channels=1", "--raw"], path)

    def samples(self):
        data = open(self.path, "rb").read()
        return struct.unpack(f"<{len(data) // 2}h", data[: len(data) // 2 * 2])


def loud_runs(samples, rate=48000):
    """The runs of sound as (start, end) sample indices, where a run ends at
    1 ms below -40 dBFS."""
    runs, start, quiet = [], None, 0
    for i, s in enumerate(samples):
        if abs(s) > 327:
            if start is None:
                start = i
            quiet = 0
        elif start is not None:
            quiet += 1
            if quiet >= rate // 1000:
                runs.append((start, i - quiet + 1))
                start, quiet = None, 0
    if start is not None:
        runs.append((start, len(samples) - quiet))
    return runs


def loud_stretch(samples, rate=48000):
    """The longest run of sound, in seconds."""
    return max((end - start for start, end in loud_runs(samples, rate)), default=0) / rate


def pitch_hz(samples, rate=48000):
    """The note's pitch: the period (100 Hz to 1 kHz) at which the last
    0.1 s of the longest run of sound best repeats itself. The recording's
    own last 0.1 s may be a gap on a busy machine, and a gap has no pitch."""
    start, end = max(loud_runs(samples, rate), key=lambda run: run[1] - run[0])
    window = samples[max(start, end - rate // 10):end]
    n = len(window) - rate // 100

    def match(lag):
        return sum(window[i] * window[i + lag] for i in range(0, n, 2))

    best = max(range(rate // 1000, rate // 100), key=match)
    return rate / best


# --- the test ------------------------------------------------------------------

def main():
    own = os.geteuid() == 0 and own_loopback()
    if not own:
        # Sharing the machine's loopback: waits until no other run holds the ports.
        until(lambda: all(port_free(p) for p in (3466, 3467, 5173, 5174)), "the app's ports to be free", 600)
    home = tempfile.mkdtemp(prefix="qm-pages-")
    procs = Processes()
    driver = None
    bus_pid = None
    try:
        bus_pid = start_desktop(procs, home)
        folder = os.path.join(home, "Takes")
        make_media(folder)
        env = dict(os.environ, QUILLMOOR_DEV="1")
        if "ASAN_OPTIONS" in env:
            # The app and its player need no full allocation traces here; with
            # them the player's preview and export crawl.
            env["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=1"
        app = procs.start([PROGRAM], home + "/app.log", env=env)
        until(lambda: listening(3466) and listening(3467) or app.poll() is not None, "the app's ports")
        assert app.poll() is None, open(home + "/app.log").read()
        pages = serve_pages(5173)
        refused = serve_pages(5174)  # http://localhost:5174: an origin the app does not know
        driver, reason = start_chromium(home + "/chromium")
        if driver is None:
            print("SKIP:", reason, flush=True)
            return SKIP
        say("Chromium", driver.capabilities.get("browserVersion"), "is up")
        driver.get(DEV_ORIGIN + "/index.html")
        until(lambda: driver.execute_script("return !!window.page"), "the page")

        # Pairing: the page and the window show the same code; the user allows it.
        started = call(driver, "page.pairStart()")
        check(started["status"] == 200 and len(started["code"]) == 6, "pairing asked for", started)
        allow = until(lambda: find("push button", "Allow connection " + DEV_ORIGIN), "the window's Allow button")
        check(started["code"] in text_of(accessible_app()), "the window shows the page's code", started["code"])
        press(allow)
        paired = call(driver, "page.pairWait()")
        check(paired == {"state": "approved", "tokenLength": 64}, "paired with a 64-digit token", paired)

        # Before a folder: saves are refused, and the status says why.
        status = call(driver, "page.status()")
        check(status["body"]["capabilities"]["saveMedia"] is False, "no folder yet: saveMedia false", status)

        # A folder, writable, chosen in the real picker.
        call(driver, "page.askFolder()")
        choose = until(lambda: find("push button", "Choose folder " + DEV_ORIGIN + " wants"), "Choose folder")
        # The request's own box (the site's row has one of the same name).
        row, box = choose.parent, None
        while row is not None and box is None:
            box = find("check box", "Allow exports to the chosen folder", row)
            row = row.parent
        press(box)
        until(lambda: box.getState().contains(__import__("pyatspi").STATE_CHECKED), "the exports box ticked")
        press(choose)
        pick_folder_in_panel(folder)
        answer = call(driver, "page.folderAnswer()")
        check(answer["status"] == 200 and answer["body"] == {"ok": True, "path": os.path.realpath(folder)},
              "the folder request answers the chosen folder", answer)
        status = call(driver, "page.status()")
        check(status["body"]["capabilities"]["saveMedia"] is True, "a writable folder: saveMedia true", status)

        # The listing, probed.
        listed = call(driver, "page.listFiles()")
        names = {e["name"]: e for e in listed["body"]} if listed["status"] == 200 else {}
        check(sorted(names) == ["clip.mp4", "phone.mp4"], "the listing names the folder's clips", listed)
        clip = names.get("clip.mp4", {})
        check(clip.get("videoCodec") == "h264" and clip.get("width") == 320 and clip.get("metadataPending") is False,
              "the clip's probe is in its entry", clip)

        # A media element cannot send the token: without the worker it fails, with or without
        # crossorigin, and a token in the URL is not read.
        token = call(driver, "loadToken()")
        for src, cors, how in (("/video/clip.mp4", False, "plain"), ("/video/clip.mp4", True, "crossorigin"),
                               ("/video/clip.mp4?token=" + token, False, "?token=")):
            seen = call(driver, f"page.plainVideo({json.dumps(src)}, {json.dumps(cors)})")
            check(seen.get("code") == 4 and "Format error" in seen.get("message", ""),
                  f"without the worker a <video> fails ({how})", seen)

        # Media elements through the worker.
        check(call(driver, "page.registerWorker()") is True, "the media worker controls the page")
        played = call(driver, "page.playAndSeek('clip.mp4', 3)")
        check(abs(played["duration"] - 4) < 0.1 and [played["width"], played["height"]] == [320, 240],
              "the <video> has the clip's metadata", played)
        check(played["played"] >= 0.5, "playback advances", played)
        check(abs(played["seekedAt"] - 3) < 0.05, "a seek lands", played)
        upright = call(driver, "page.pictureOf('phone.mp4')")
        shown = ffmpeg_picture(os.path.join(folder, "phone.mp4"))
        check([upright["width"], upright["height"]] == [shown["width"], shown["height"]] and
              same_colour(upright["top"], shown["top"]) and same_colour(upright["bottom"], shown["bottom"]),
              "the phone clip stands upright, as the player shows it", (upright, shown))
        sound = call(driver, "page.soundOf('clip.mp4')")
        check(abs(sound["duration"] - 4) < 0.2, "an <audio> loads the clip's extracted sound", sound)
        thumb = call(driver, "page.thumbnail('clip.mp4')")
        check(thumb == {"width": 320, "height": 240}, "an <img> shows a thumbnail", thumb)

        # An upload, read back byte for byte.
        up = call(driver, "page.upload('take.wav', 300000)")
        check(up["saved"] == {"filename": "take.wav", "ok": True, "size": 300000}, "the upload is saved", up["saved"])
        check(up["readStatus"] == 200 and up["sameBytes"], "it reads back byte for byte", up)
        check(up["rangeStatus"] == 206 and up["contentRange"] == "bytes 1000-1999/300000" and up["sameRange"],
              "a range of it reads back", up)
        written = os.path.join(folder, "take.wav")
        check(os.path.exists(written) and os.path.getsize(written) == 300000, "the file is in the folder")
        check(up["blob"] == {"status": 400, "body": {"code": "invalid_request", "error": "JSON content type required"}},
              "a Blob body is refused: JSON with base64 is the form", up["blob"])

        # Headers beyond the allowed ones fail their preflight.
        for name, value in (("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"),
                            ("x-requested-with", "XMLHttpRequest")):
            seen = call(driver, f"page.extraHeader('{name}', '{value}')")
            check("Failed to fetch" in seen.get("error", ""), f"a request with {name} fails", seen)

        # A player session: the live preview decoded in the page, then an export.
        project = {
            "name": "cut",
            "settings": {"width": 1280, "height": 720, "fps": 25},
            "timeline": {"tracks": [{"id": "v1", "type": "video", "clips": [
                {"id": "c1", "type": "video", "file": "clip.mp4", "startTime": 0, "duration": 4}]}]},
        }
        export = {"name": "cut", "resolution": "320x180"}
        supported = call(driver, "VideoDecoder.isConfigSupported({codec: 'avc1.42C01F'}).then((r) => r.supported)")
        say("this Chromium's VideoDecoder supports avc1.42C01F:", supported)
        session = call(driver, f"page.playerSession({json.dumps(project)}, {json.dumps(export)})")
        say("player session:", json.dumps({k: v for k, v in session.items() if k not in ("texts", "states", "levels")}))
        check(session["hello"].get("build") == "quillmoor-player-2", "the player says hello", session["hello"])
        check(session["frames"] > 0 and session["header"]["type"] == "frame" and session["startCode"] == [0, 0, 0, 1],
              "preview frames come framed: header length, JSON header, Annex-B", session.get("header"))
        check(session["codec"] == "avc1.42C01F", "a 480-line preview's codec is avc1.42C01F", session["codec"])
        if supported:
            check(session["firstDecoded"] > 0 and not session["decodeErrors"] and session["decodedSize"] == [852, 480],
                  "the page decodes the preview with WebCodecs", session)
            check(session["levels"].get("1.25", 0) > 40, "the frame at the seek shows the clip, not black",
                  session["levels"])
        else:
            say("this Chromium's VideoDecoder cannot decode the preview's codec; the framing is checked instead")
        check(session["decodedWhilePlaying"] > session["firstDecoded"] or not supported,
              "preview frames keep coming while it plays", session)
        check(abs(session["pausedFrame"]["t"] - 2.5) < 0.02 and abs(session["seekedFrame"]["t"] - 1.25) < 0.02,
              "a pause and a seek show in the next preview frame's time", session)
        check(session["ended"]["playing"] is False and session["ended"]["t"] > 3.8,
              "playback that reaches the end says so in state", session["ended"])
        end = session["exportEnd"]
        exported = os.path.join(os.path.realpath(folder), "cut.mp4")
        check(end == {"path": exported, "type": "export-done"} and session["progress"] > 0,
              "the export is published into the folder", end)
        back = call(driver, "page.playExport('cut.mp4')")
        check(abs(back["duration"] - 4) < 0.2 and [back["width"], back["height"]] == [320, 180] and back["t"] >= 0.3,
              "the export plays back in a <video>", back)

        # A note on the audio socket, heard on the null sink.
        recorder = Recorder(procs, home + "/monitor.raw")
        time.sleep(0.5)
        quiet_before = loud_stretch(recorder.samples())
        answers = call(driver, "page.noteOn()")
        check(all(a["ok"] for a in answers), "the audio socket takes the note", answers)
        heard = until(lambda: loud_stretch(recorder.samples()) >= 0.5, "the note on the sink", 60)
        pitch = pitch_hz(recorder.samples())
        check(heard and quiet_before < 0.05, "the note is heard on the null sink", quiet_before)
        check(400 < pitch < 480, "it is the A above middle C (440 Hz)", pitch)
        off = call(driver, "page.noteOff()")
        check(all(a["ok"] for a in off), "the note ends and the session is released", off)

        # A refused origin: the browser gives the page nothing to read.
        driver.get("http://localhost:5174/index.html")
        until(lambda: driver.execute_script("return !!window.refusedOrigin"), "the refused page")
        refused_seen = call(driver, "refusedOrigin()")
        check("Failed to fetch" in refused_seen["fetch"] and refused_seen["socket"] == {"opened": False, "code": 1006},
              "a refused origin gets neither an answer nor a socket", refused_seen)
        pages.shutdown()
        refused.shutdown()
    finally:
        if driver is not None:
            if failures:
                for entry in driver.get_log("browser")[-30:]:
                    say("console:", entry.get("message"))
            driver.quit()
        procs.stop_all()
        stop_leftovers(home)
        if bus_pid:
            with contextlib.suppress(ProcessLookupError):
                os.kill(bus_pid, signal.SIGTERM)
        if failures:
            for name in ("app.log",):
                with contextlib.suppress(OSError):
                    say(name + ":\n" + open(os.path.join(home, name)).read()[-4000:])
        shutil.rmtree(home, ignore_errors=True)
    say(f"{'all passed' if not failures else str(len(failures)) + ' failed'} in {time.monotonic() - STARTED:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

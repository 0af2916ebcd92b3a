// The browser test's page: what docs/pages.md tells a page author to do,
// through the browser's own fetch, WebSocket, media elements, service worker
// and WebCodecs. The test calls these functions and checks what they give.
"use strict";

const APP = "http://127.0.0.1:3466";
const PLAYER = "ws://127.0.0.1:3467/";
const AUDIO = "ws://127.0.0.1:3466/audio/ws";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function saveToken(token) {
  const cache = await caches.open("tarnwick");
  await cache.put("/tarnwick-token", new Response(token));
}

async function loadToken() {
  const saved = await (await caches.open("tarnwick")).match("/tarnwick-token");
  return saved ? saved.text() : null;
}

// A call with the token; the answer's status and its JSON (or text).
async function api(path, init = {}) {
  const headers = { ...(init.headers || {}), "x-tarnwick-token": await loadToken() };
  const response = await fetch(APP + path, { ...init, headers });
  const text = await response.text();
  let body = text;
  try {
    body = JSON.parse(text);
  } catch (_) {}
  return { status: response.status, body };
}

const page = {
  pairing: null,

  async pairStart() {
    const response = await fetch(APP + "/pairing/request", {
      method: "POST",
      headers: { "x-tarnwick-pairing": "1", "content-type": "application/json" },
      body: JSON.stringify({ clientName: "Browser test" }),
    });
    this.pairing = await response.json();
    return { status: response.status, code: this.pairing.code };
  },

  async pairWait() {
    for (;;) {
      const response = await fetch(APP + "/pairing/result", {
        method: "POST",
        headers: { "x-tarnwick-pairing": this.pairing.pollSecret, "content-type": "application/json" },
        body: JSON.stringify({ requestId: this.pairing.requestId }),
      });
      const result = await response.json();
      if (result.state !== "pending") {
        if (result.state === "approved") await saveToken(result.token);
        return { state: result.state, tokenLength: (result.token || "").length };
      }
      await sleep(500);
    }
  },

  folder: null,
  askFolder() {
    this.folder = api("/api/pick-folder", { method: "POST" });
    return true;
  },
  async folderAnswer() {
    return await this.folder;
  },

  async status() {
    return await api("/status");
  },

  async listFiles() {
    for (;;) {
      const listed = await api("/files");
      if (listed.status !== 200 || listed.body.every((entry) => entry.metadataPending === false)) return listed;
      await sleep(300);
    }
  },

  // A media element without the worker: what the page's user would see.
  async plainVideo(src, crossOrigin) {
    const video = document.createElement("video");
    video.muted = true;
    if (crossOrigin) video.crossOrigin = "anonymous";
    const failed = new Promise((resolve) => {
      video.onerror = () => resolve({ code: video.error.code, message: video.error.message });
      video.onloadedmetadata = () => resolve({ loaded: true });
    });
    video.src = APP + src;
    return await failed;
  },

  async registerWorker() {
    await navigator.serviceWorker.register("/media-worker.js");
    await navigator.serviceWorker.ready;
    if (!navigator.serviceWorker.controller)
      await new Promise((r) => navigator.serviceWorker.addEventListener("controllerchange", r, { once: true }));
    return Boolean(navigator.serviceWorker.controller);
  },

  // Resolves with the element once `event` fires; rejects on its error.
  until(element, event) {
    return new Promise((resolve, reject) => {
      element.addEventListener(event, () => resolve(element), { once: true });
      element.addEventListener("error", () => reject(new Error("media error " + (element.error && element.error.code))), {
        once: true,
      });
    });
  },

  // A muted <video> of the clip `name`, on the page, once `event` has fired
  // on it; `crossOrigin` asks for an answer whose pictures stay readable.
  async videoOf(name, event, crossOrigin = false) {
    const video = document.createElement("video");
    video.muted = true;
    if (crossOrigin) video.crossOrigin = "anonymous";
    document.body.append(video);
    const loaded = this.until(video, event);
    video.src = APP + "/video/" + encodeURIComponent(name);
    await loaded;
    return video;
  },

  // Plays `video` until it is past `seconds`, looking every `step` ms.
  async playTo(video, seconds, step) {
    await video.play();
    while (video.currentTime < seconds) await sleep(step);
  },

  async playAndSeek(name, seekTo) {
    const video = await this.videoOf(name, "loadedmetadata");
    const out = { duration: video.duration, width: video.videoWidth, height: video.videoHeight };
    await this.playTo(video, 0.5, 50);
    video.pause();
    out.played = video.currentTime;
    const seeked = this.until(video, "seeked");
    video.currentTime = seekTo;
    await seeked;
    out.seekedAt = video.currentTime;
    video.remove();
    return out;
  },

  // The colours at the top and the bottom of a clip's first picture as drawn.
  async pictureOf(name) {
    // The answer allows this origin: the canvas stays readable.
    const video = await this.videoOf(name, "loadeddata", true);
    // Drawn once a picture is on show: a loaded element may not have decoded one yet.
    await this.playTo(video, 0.2, 20);
    video.pause();
    const canvas = document.createElement("canvas");
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext("2d");
    context.drawImage(video, 0, 0);
    const at = (x, y) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3));
    const out = {
      width: video.videoWidth,
      height: video.videoHeight,
      top: at(canvas.width / 2, canvas.height / 4),
      bottom: at(canvas.width / 2, (canvas.height * 3) / 4),
    };
    video.remove();
    return out;
  },

  // The clip's sound, extracted by the app, in an <audio> element.
  async soundOf(name) {
    const audio = document.createElement("audio");
    const loaded = this.until(audio, "loadedmetadata");
    audio.src = APP + "/audio-extract/" + encodeURIComponent(name);
    await loaded;
    return { duration: audio.duration };
  },

  async thumbnail(name) {
    const img = document.createElement("img");
    const loaded = this.until(img, "load");
    img.src = APP + "/thumbnail/" + encodeURIComponent(name) + "?t=1";
    await loaded;
    return { width: img.naturalWidth, height: img.naturalHeight };
  },

  async upload(name, size) {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(size, i + 65536)));
    let binary = "";
    for (let i = 0; i < size; i += 32768) binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
    const saved = await api("/save-asset", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ filename: name, base64: btoa(binary) }),
    });
    const back = await fetch(APP + "/video/" + encodeURIComponent(name), {
      headers: { "x-tarnwick-token": await loadToken() },
    });
    const read = new Uint8Array(await back.arrayBuffer());
    const part = await fetch(APP + "/video/" + encodeURIComponent(name), {
      headers: { "x-tarnwick-token": await loadToken(), range: "bytes=1000-1999" },
    });
    const partBytes = new Uint8Array(await part.arrayBuffer());
    const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
    // The same bytes sent as a Blob body, as a page might try first.
    const blob = await api("/save-asset", { method: "POST", body: new Blob([bytes]) });
    return {
      saved: saved.body,
      readStatus: back.status,
      sameBytes: same(read, bytes),
      rangeStatus: part.status,
      contentRange: part.headers.get("content-range"),
      sameRange: same(partBytes, bytes.subarray(1000, 2000)),
      blob,
    };
  },

  // What the browser gives a page for a request whose preflight the app refuses.
  async extraHeader(name, value) {
    try {
      const response = await fetch(APP + "/status", {
        headers: { "x-tarnwick-token": await loadToken(), [name]: value },
      });
      return { status: response.status };
    } catch (error) {
      return { error: String(error) };
    }
  },

  // One player session: auth, the project, the live preview decoded with
  // WebCodecs, play and seek followed through "state", then an export.
  async playerSession(project, exportOptions) {
    const out = { texts: [], frames: 0, keyFrames: 0, decoded: 0, decodeErrors: [], states: [], codec: null, levels: {} };
    const socket = new WebSocket(PLAYER);
    socket.binaryType = "arraybuffer";
    const waiters = [];
    const texts = [];
    let decoder = null;
    let sawKey = false;
    const canvas = document.createElement("canvas");
    const onText = (message) => {
      texts.push(message);
      out.texts.push(message.type);
      if (message.type === "state") out.states.push(message);
      for (const w of [...waiters]) if (w.test(message)) waiters.splice(waiters.indexOf(w), 1), w.resolve(message);
    };
    const next = (test, what) =>
      new Promise((resolve, reject) => {
        const seen = texts.find(test);
        if (seen) return resolve(seen);
        waiters.push({ test, resolve });
        setTimeout(() => reject(new Error("no " + what + " after " + JSON.stringify(out.texts.slice(-8)))), 90000);
      });
    const frameWaiters = [];
    const nextFrame = (test, what) =>
      new Promise((resolve, reject) => {
        frameWaiters.push({ test, resolve });
        setTimeout(() => reject(new Error("no " + what + "; last frame " + JSON.stringify(out.header))), 90000);
      });
    socket.onmessage = (event) => {
      if (typeof event.data === "string") return onText(JSON.parse(event.data));
      // A frame: 4-byte little-endian header length, JSON header, Annex-B access unit.
      const view = new DataView(event.data);
      const headerLength = view.getUint32(0, true);
      const header = JSON.parse(new TextDecoder().decode(new Uint8Array(event.data, 4, headerLength)));
      const payload = new Uint8Array(event.data, 4 + headerLength);
      out.frames += 1;
      out.header = header;
      out.startCode = Array.from(payload.subarray(0, 4));
      if (header.key) out.keyFrames += 1;
      for (const w of [...frameWaiters])
        if (w.test(header)) frameWaiters.splice(frameWaiters.indexOf(w), 1), w.resolve(header);
      if (!decoder) {
        out.codec = header.codec;
        decoder = new VideoDecoder({
          output: (frame) => {
            out.decoded += 1;
            out.decodedSize = [frame.displayWidth, frame.displayHeight];
            canvas.width = frame.displayWidth;
            canvas.height = frame.displayHeight;
            const context = canvas.getContext("2d");
            context.drawImage(frame, 0, 0);
            const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
            let sum = 0;
            for (let i = 0; i < data.length; i += 4) sum += data[i] + data[i + 1] + data[i + 2];
            out.levels[(frame.timestamp / 1e6).toFixed(2)] = Math.round(sum / (data.length / 4) / 3);
            frame.close();
          },
          error: (e) => out.decodeErrors.push(String(e)),
        });
        decoder.configure({ codec: header.codec, optimizeForLatency: true });
      }
      if (!sawKey && !header.key) return;  // a decoder starts at a key frame
      sawKey = true;
      decoder.decode(
        new EncodedVideoChunk({ type: header.key ? "key" : "delta", timestamp: Math.round(header.t * 1e6), data: payload }),
      );
    };
    const opened = new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onclose = (e) => {
        out.closed = { code: e.code, reason: e.reason };
        reject(new Error("closed " + e.code + " " + e.reason));
      };
    });
    await opened;
    const send = (message) => socket.send(JSON.stringify(message));
    send({ type: "auth", token: await loadToken() });
    await next((m) => m.type === "auth-ok", "auth-ok");
    out.hello = await next((m) => m.type === "hello", "hello");
    send({ type: "project", project });
    send({ type: "stream", on: true, width: 854, height: 480 });
    send({ type: "stream-key" });
    send({ type: "seek", t: 1 });
    const started = performance.now();
    while (out.decoded < 1 && out.decodeErrors.length === 0 && performance.now() - started < 90000) await sleep(50);
    out.firstDecoded = out.decoded;
    // Play: "state" messages say so while it plays, their time moving on.
    send({ type: "play", t: 0 });
    const playing = await next((m) => m.type === "state" && m.playing === true, "playing state");
    await next((m) => m.type === "state" && m.playing === true && m.t >= playing.t + 0.5, "moving state");
    out.decodedWhilePlaying = out.decoded;
    // Pause and seek are not answered: the next preview frame shows where the player stands.
    send({ type: "pause", t: 2.5 });
    out.pausedFrame = await nextFrame((h) => Math.abs(h.t - 2.5) < 0.02, "a frame at the pause");
    send({ type: "seek", t: 1.25 });
    out.seekedFrame = await nextFrame((h) => Math.abs(h.t - 1.25) < 0.02, "a frame at the seek");
    // Playback that reaches the end stops there, and "state" says so.
    texts.length = 0;
    send({ type: "play", t: 3.5 });
    out.ended = await next((m) => m.type === "state" && m.playing === false, "the state at the end");
    send({ type: "stream", on: false, width: 854, height: 480 });
    // The export, published into the granted folder.
    texts.length = 0;
    send({ type: "export", options: exportOptions });
    const done = await next((m) => m.type === "export-done" || m.type === "export-failed" || m.type === "error", "export end");
    out.exportEnd = done;
    out.progress = out.texts.filter((t) => t === "export-progress").length;
    socket.onclose = null;
    const closed = new Promise((r) => (socket.onclose = (e) => r({ code: e.code, reason: e.reason })));
    socket.close(1000);
    out.closed = await closed;
    if (decoder && decoder.state !== "closed") decoder.close();
    return out;
  },

  async playExport(name) {
    const video = await this.videoOf(name, "loadedmetadata");
    await this.playTo(video, 0.3, 50);
    const out = { duration: video.duration, width: video.videoWidth, height: video.videoHeight, t: video.currentTime };
    video.remove();
    return out;
  },

  audio: null,
  // Opens the audio socket and plays one held note on a synth track.
  async noteOn() {
    const socket = new WebSocket(AUDIO);
    const replies = new Map();
    const waiting = new Map();
    socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.type === "auth-ok") return waiting.get("auth")?.(message);
      if (message.id !== undefined) {
        replies.set(message.id, message);
        waiting.get(message.id)?.(message);
      }
    };
    await new Promise((resolve, reject) => ((socket.onopen = resolve), (socket.onerror = reject)));
    const authed = new Promise((r) => waiting.set("auth", r));
    socket.send(JSON.stringify({ type: "auth", token: await loadToken() }));
    await authed;
    let id = 0;
    const call = (type, payload = {}) => {
      id += 1;
      const answer = new Promise((r) => waiting.set(id, r));
      socket.send(JSON.stringify({ id, type, payload }));
      return answer;
    };
    this.audio = { socket, call };
    const answers = [];
    answers.push(await call("session.create"));
    answers.push(await call("synth.track.create", { trackId: "lead", synthType: "fm" }));
    answers.push(await call("transport.play", {}));
    answers.push(await call("synth.noteOn", { trackId: "lead", midiNote: 69, velocity: 0.8 }));
    return answers.map((a) => ({ ok: a.ok, error: a.error }));
  },

  async noteOff() {
    const { socket, call } = this.audio;
    const answers = [await call("synth.noteOff", { trackId: "lead", midiNote: 69 }), await call("session.destroy")];
    socket.close(1000);
    return answers.map((a) => ({ ok: a.ok, error: a.error }));
  },
};

// On a refused origin: what fetch and WebSocket give the page.
async function refusedOrigin() {
  const out = {};
  try {
    await fetch(APP + "/status");
    out.fetch = "answered";
  } catch (error) {
    out.fetch = String(error);
  }
  out.socket = await new Promise((resolve) => {
    const socket = new WebSocket(AUDIO);
    let opened = false;
    socket.onopen = () => (opened = true);
    socket.onclose = (e) => resolve({ opened, code: e.code });
  });
  return out;
}

window.page = page;
window.refusedOrigin = refusedOrigin;

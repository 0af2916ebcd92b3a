// The window's page: asks the app for its snapshot once a second, draws it,
// and sends the user's answers back through the app's commands.
//
// Origins, paths, notes and errors come from websites, the disk and the
// release feed, and this page can run the window's commands: every node is
// made with createElement and every text set with textContent, never parsed
// as markup.

const invoke = (...call) => window.__TARNWICK__.invoke(...call);

const app = document.getElementById("app");

let busy = false;
let lastSnapshot = "";
let lastUpdates = "";
let nextId = 0;
// Ticked boxes by what they answer (a folder request's id, a website's
// origin): a redraw keeps them ticked while that request or website lives.
const ticks = new Map();
// The requests already drawn, so that only a new one is announced.
let knownRequests = null;
// The card of each request drawn, by the key its announcement uses.
let requestCards = new Map();

function el(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function text(value) {
  return typeof value === "string" ? value : "";
}

function failureText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

// The header, the status line, the hidden error box, the empty state area,
// the empty updates card and the empty footer.
const header = el("header", undefined, "brand");
const mark = el("img", undefined, "brand-mark");
mark.src = "assets/tarnwick-mark.png";
mark.alt = "";
const title = el("div");
title.append(el("h1", "Tarnwick Quillmoor"), el("p", "Your tools. Quillmoored."));
header.append(mark, title, el("span", "QUILLMOOR", "badge"));

const statusLine = el("p", undefined, "service-status");
statusLine.setAttribute("role", "status");
// Says a new request out loud to a screen reader, without moving the focus.
const announcer = el("p", undefined, "visually-hidden");
announcer.id = "announcer";
announcer.setAttribute("aria-live", "polite");
const errorBox = el("p");
errorBox.id = "error";
errorBox.hidden = true;
const stateArea = el("div");
const updatesCard = el("section", undefined, "updates");
const footer = el("footer");
app.append(header, statusLine, announcer, errorBox, stateArea, updatesCard, footer);

// Writes a text only when it differs: a screen reader may read a live
// region again whenever its nodes are replaced, even with the same words.
function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

function showError(message) {
  setText(errorBox, message);
  errorBox.hidden = false;
}

// The window keeps the keyboard's place across redraws: every control
// carries its area (one a heading) and a key that stays the same from one
// drawing to the next.
let area = "";

function heading(text, name) {
  const node = el("h2", text);
  node.tabIndex = -1;
  node.dataset.heading = name;
  return node;
}

function controlsOf(name, root = document) {
  return [...root.querySelectorAll(`[data-area="${name}"]`)].filter((n) => !n.closest("[hidden]"));
}

// Where the focus is: its area, and its key with those of the controls after it.
function placeOf(node) {
  if (node?.dataset?.heading) return { area: node.dataset.heading, keys: [] };
  if (!node || !node.dataset || !node.dataset.area) return null;
  const controls = controlsOf(node.dataset.area);
  const at = controls.indexOf(node);
  if (at < 0) return null;
  return { area: node.dataset.area, keys: controls.slice(at).map((c) => c.dataset.key) };
}

// Back to the same control, else the next one of its area still drawn, else the area's heading.
function restoreFocus(place) {
  if (!place) return;
  const controls = controlsOf(place.area);
  for (const key of place.keys) {
    const found = controls.find((c) => c.dataset.key === key);
    if (found) {
      found.focus();
      return;
    }
  }
  document.querySelector(`[data-heading="${place.area}"]`)?.focus();
}

// A button whose accessible name also says which row it answers; `args` is
// an object, a function giving one at the click, or absent.
function button(label, secondary, command, args, row) {
  const node = el("button", label, secondary ? "secondary" : undefined);
  node.type = "button";
  if (row) {
    node.id = `b${++nextId}`;
    node.setAttribute("aria-labelledby", `${node.id} ${row.id}`);
  }
  node.dataset.area = area;
  node.dataset.key = [command, label, row ? row.textContent : ""].join("\u001f");
  node.addEventListener("click", () => act(node, command, args));
  return node;
}

// The text that names a row, with an id for its buttons' accessible names.
function rowText(tag, value, className) {
  const node = el(tag, value, className);
  node.id = `r${++nextId}`;
  return node;
}

function checkbox(key, ticked) {
  const label = el("label");
  const box = el("input");
  box.type = "checkbox";
  box.checked = ticks.has(key) ? ticks.get(key) : ticked;
  box.dataset.area = area;
  box.dataset.key = `box\u001f${key}`;
  box.addEventListener("change", () => ticks.set(key, box.checked));
  label.append(box, "Allow exports to the chosen folder");
  return { label, box };
}

const updateTexts = {
  idle: "Check for a new version.",
  disabled: "Updates are not configured in this development build.",
  checking: "Checking for updates\u2026",
  current: "You have the latest version.",
  unpublished: "No Quillmoor release has been published for this computer yet. You can keep using this version.",
  downloading: "Downloading and verifying the update\u2026",
  installing: "Installing. Quillmoor will restart.",
  error: "Update failed. Check again to retry.",
};
const checkStates = ["idle", "current", "available", "error", "unpublished"];

function drawUpdates(updates) {
  const state = updates === undefined || updates === null ? "disabled" : String(updates.state);
  const info = updates ?? {};
  const place = placeOf(document.activeElement);
  area = "updates";
  const children = [heading("Updates", "updates")];
  let line;
  if (state === "available") line = `Version ${text(info.version)} is available.`;
  else line = Object.hasOwn(updateTexts, state) ? updateTexts[state] : state;
  children.push(el("p", line));
  if (state !== "disabled") {
    children.push(el("p", "Quillmoor checks automatically at startup and every six hours. You choose when to install."));
  }
  if (state === "error" && text(info.message)) children.push(el("p", info.message));
  if (text(info.notes)) children.push(el("p", info.notes));
  if (checkStates.includes(state)) children.push(button("Check for updates", true, "check_update"));
  if (state === "available") children.push(button("Install and restart", false, "install_update"));
  updatesCard.replaceChildren(...children);
  restoreFocus(place);
}

function drawEngines(snapshot) {
  const card = el("section", undefined, "engines");
  const { player, audio } = snapshot;
  area = "computer";
  card.append(heading("On this computer", "computer"));
  card.append(el("p", snapshot.ffmpeg ? "Media tools ready" : "Media tools are not installed in this build."));
  card.append(
    el(
      "p",
      player.running
        ? "Native player running"
        : player.available
          ? "Native player ready"
          : "Native player is not installed in this build.",
    ),
  );
  if (player.running) card.append(button("Stop native player", true, "stop_player"));
  card.append(
    el(
      "p",
      audio.recording
        ? `Microphone recording for ${text(audio.origin)}`
        : audio.running
          ? "Audio engine running"
          : "Audio engine ready",
    ),
  );
  if (audio.running) card.append(button("Stop audio and microphone", true, "stop_audio"));
  return card;
}

// What a screen reader hears of each request.
function requestTexts(snapshot) {
  const texts = new Map();
  const request = snapshot.audio.request;
  if (request) texts.set(`m${request.id}`, `${text(request.origin)} wants to record your microphone`);
  for (const pairing of snapshot.pairings) texts.set(`p${pairing.id}`, `${text(pairing.origin)} wants to connect`);
  for (const folder of snapshot.folderRequests) {
    const what = folder.export ? "an export folder" : folder.drum ? "a drum library" : "a folder";
    texts.set(`f${folder.id}`, `${text(folder.origin)} wants to choose ${what}`);
  }
  for (const files of snapshot.fileRequests) texts.set(`c${files.id}`, `${text(files.origin)} wants to choose files`);
  return texts;
}

// Announces the requests that came since the last drawing and brings the
// first of them into view, leaving the focus where it is; those of the
// first drawing are read with the window.
function announce(snapshot) {
  const texts = requestTexts(snapshot);
  const fresh = knownRequests === null ? [] : [...texts].filter(([id]) => !knownRequests.has(id));
  knownRequests = new Set(texts.keys());
  if (fresh.length === 0) return;
  announcer.textContent = fresh.map(([, line]) => line).join(". ");
  // The requests are listed in the page's order: the first is the highest.
  requestCards.get(fresh[0][0])?.scrollIntoView({ block: "nearest", inline: "nearest" });
}

function drawState(snapshot) {
  const place = placeOf(document.activeElement);
  const children = [];
  requestCards = new Map();
  if (snapshot.dev) children.push(el("p", "Development origins are enabled."));
  children.push(drawEngines(snapshot));

  const request = snapshot.audio.request;
  if (request) {
    area = "computer";
    const card = el("section");
    const line = rowText("strong", `${text(request.origin)} wants to record your microphone`);
    card.append(
      line,
      button("Allow this recording", false, "decide_microphone", { id: request.id, approve: true }, line),
      button("Deny", true, "decide_microphone", { id: request.id, approve: false }, line),
    );
    requestCards.set(`m${request.id}`, card);
    children.push(card);
  }

  area = "requests";
  children.push(heading("Connection requests", "requests"));
  if (snapshot.pairings.length === 0) children.push(el("p", "No pending requests."));
  for (const pairing of snapshot.pairings) {
    const card = el("section");
    const line = rowText("div", `${text(pairing.origin)} wants to connect`);
    card.append(
      line,
      el("strong", text(pairing.code), "code"),
      el("p", "Check that this code matches the website before approving."),
      button("Allow connection", false, "decide_pairing", { id: pairing.id, approve: true }, line),
      button("Deny", true, "decide_pairing", { id: pairing.id, approve: false }, line),
    );
    requestCards.set(`p${pairing.id}`, card);
    children.push(card);
  }

  for (const folder of snapshot.folderRequests) {
    const card = el("section");
    const what = folder.export ? "an export folder" : folder.drum ? "a drum library" : "a folder";
    const line = rowText("div", `${text(folder.origin)} wants to choose ${what}`);
    const { label, box } = checkbox(`request:${folder.id}`, Boolean(folder.export));
    label.hidden = Boolean(folder.drum || folder.picture);
    // The checkbox is read at the click, not when the row is drawn.
    const args = () => ({ origin: folder.origin, requestId: folder.id, writable: box.checked });
    card.append(
      line,
      label,
      button("Choose folder", false, "choose_folder", args, line),
      button("Cancel", true, "cancel_folder_request", { id: folder.id }, line),
    );
    requestCards.set(`f${folder.id}`, card);
    children.push(card);
  }

  for (const files of snapshot.fileRequests) {
    const card = el("section");
    const line = rowText("div", `${text(files.origin)} wants to choose files`);
    card.append(
      line,
      el("p", "Only the selected files will be readable."),
      button("Choose files", false, "choose_files", { origin: files.origin, requestId: files.id }, line),
      button("Cancel", true, "cancel_file_request", { id: files.id }, line),
    );
    requestCards.set(`c${files.id}`, card);
    children.push(card);
  }

  area = "websites";
  children.push(heading("Connected websites", "websites"));
  if (snapshot.clients.length === 0) {
    children.push(el("p", "Open Strandel with ?quillmoor=quillmoor and click Quillmoor."));
  }
  for (const origin of snapshot.clients) {
    const site = el("article");
    const name = rowText("strong", text(origin));
    site.append(name);
    for (const grant of [...snapshot.grants, ...snapshot.fileGrants]) {
      if (grant.origin !== origin) continue;
      const card = el("section");
      const path = rowText("div", text(grant.path));
      const access = !grant.available
        ? "File or folder unavailable \u2014 choose it again"
        : grant.writable
          ? "Read and write"
          : "Read only";
      card.append(path, el("small", access), button("Remove access", true, "revoke_grant", { id: grant.id }, path));
      site.append(card);
    }
    const { label, box } = checkbox(`site:${origin}`, false);
    const args = () => ({ origin, requestId: null, writable: box.checked });
    site.append(
      label,
      button("Choose folder", false, "choose_folder", args, name),
      button("Revoke connection", true, "revoke_origin", { origin }, name),
    );
    children.push(site);
  }
  stateArea.replaceChildren(...children);
  // Boxes of requests and websites that are gone start afresh if they come back.
  const drawn = new Set(controlsOf("requests").concat(controlsOf("websites")).map((c) => c.dataset.key));
  for (const key of ticks.keys()) if (!drawn.has(`box\u001f${key}`)) ticks.delete(key);
  restoreFocus(place);
  announce(snapshot);
}

const lists = ["pairings", "folderRequests", "fileRequests", "clients", "grants", "fileGrants"];

// What the page cannot draw from: a missing list or object it reads.
function missingMember(snapshot) {
  if (snapshot === null || typeof snapshot !== "object") return "the snapshot";
  for (const name of ["service", "player", "audio"]) {
    if (snapshot[name] === null || typeof snapshot[name] !== "object") return name;
  }
  for (const name of lists) {
    if (!Array.isArray(snapshot[name])) return name;
  }
  if (typeof snapshot.version !== "string") return "version";
  return null;
}

function draw(snapshot) {
  const service = snapshot.service;
  const running = service.running === true;
  setText(statusLine, running ? "Ready to connect" : "Quillmoor could not start");
  statusLine.classList.toggle("offline", !running);
  setText(footer, `Tarnwick Quillmoor \u00b7 ${snapshot.version}`);
  const failure = text(service.error) || text(service.playerError);
  if (failure) showError(failure);

  const updates = JSON.stringify(snapshot.updates);
  if (updates !== lastUpdates) {
    lastUpdates = updates;
    drawUpdates(snapshot.updates);
  }

  const whole = JSON.stringify(snapshot);
  if (whole === lastSnapshot || busy) return;
  lastSnapshot = whole;
  drawState(snapshot);
}

async function poll() {
  let snapshot;
  try {
    snapshot = await invoke("native_snapshot");
  } catch (error) {
    showError(failureText(error));
    return;
  }
  const missing = missingMember(snapshot);
  if (missing) {
    showError(`The app's answer lacks ${missing}`);
    return;
  }
  draw(snapshot);
}

async function act(node, command, args) {
  if (busy) return;
  const place = placeOf(node);
  busy = true;
  node.disabled = true;
  errorBox.hidden = true;
  try {
    const given = typeof args === "function" ? args() : args;
    await (given === undefined ? invoke(command) : invoke(command, given));
    lastSnapshot = "";
  } catch (error) {
    showError(failureText(error));
  }
  busy = false;
  node.disabled = false;
  await poll();
  restoreFocus(place);
}

poll();
setInterval(poll, 1000);

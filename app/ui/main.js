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
const errorBox = el("p");
errorBox.id = "error";
errorBox.hidden = true;
const stateArea = el("div");
const updatesCard = el("section", undefined, "updates");
const footer = el("footer");
app.append(header, statusLine, errorBox, stateArea, updatesCard, footer);

function showError(message) {
  errorBox.textContent = message;
  errorBox.hidden = false;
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
  node.addEventListener("click", () => act(node, command, args));
  return node;
}

// The text that names a row, with an id for its buttons' accessible names.
function rowText(tag, value, className) {
  const node = el(tag, value, className);
  node.id = `r${++nextId}`;
  return node;
}

function checkbox(ticked) {
  const label = el("label");
  const box = el("input");
  box.type = "checkbox";
  box.checked = ticked;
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
  const children = [el("h2", "Updates")];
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
}

function drawEngines(snapshot) {
  const card = el("section", undefined, "engines");
  const { player, audio } = snapshot;
  card.append(el("h2", "On this computer"));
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

function drawState(snapshot) {
  const children = [];
  if (snapshot.dev) children.push(el("p", "Development origins are enabled."));
  children.push(drawEngines(snapshot));

  const request = snapshot.audio.request;
  if (request) {
    const card = el("section");
    const line = rowText("strong", `${text(request.origin)} wants to record your microphone`);
    card.append(
      line,
      button("Allow this recording", false, "decide_microphone", { id: request.id, approve: true }, line),
      button("Deny", true, "decide_microphone", { id: request.id, approve: false }, line),
    );
    children.push(card);
  }

  children.push(el("h2", "Connection requests"));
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
    children.push(card);
  }

  for (const folder of snapshot.folderRequests) {
    const card = el("section");
    const what = folder.export ? "an export folder" : folder.drum ? "a drum library" : "a folder";
    const line = rowText("div", `${text(folder.origin)} wants to choose ${what}`);
    const { label, box } = checkbox(Boolean(folder.export));
    label.hidden = Boolean(folder.drum || folder.picture);
    // The checkbox is read at the click, not when the row is drawn.
    const args = () => ({ origin: folder.origin, requestId: folder.id, writable: box.checked });
    card.append(
      line,
      label,
      button("Choose folder", false, "choose_folder", args, line),
      button("Cancel", true, "cancel_folder_request", { id: folder.id }, line),
    );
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
    children.push(card);
  }

  children.push(el("h2", "Connected websites"));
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
    const { label, box } = checkbox(false);
    const args = () => ({ origin, requestId: null, writable: box.checked });
    site.append(
      label,
      button("Choose folder", false, "choose_folder", args, name),
      button("Revoke connection", true, "revoke_origin", { origin }, name),
    );
    children.push(site);
  }
  stateArea.replaceChildren(...children);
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
  statusLine.textContent = running ? "Ready to connect" : "Quillmoor could not start";
  statusLine.classList.toggle("offline", !running);
  footer.textContent = `Tarnwick Quillmoor \u00b7 ${snapshot.version}`;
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
}

poll();
setInterval(poll, 1000);

// The window's page: shows the app's state once a second and sends the
// user's answers back through the app's commands.
const invoke = (command, args) => window.__TARNWICK__.invoke(command, args ?? {});

const statusBox = document.getElementById("status");
const errorBox = document.getElementById("error");
const requests = document.getElementById("requests");

function showError(text) {
  errorBox.textContent = String(text);
  errorBox.hidden = false;
}

async function act(command, args) {
  try {
    await invoke(command, args);
    errorBox.hidden = true;
  } catch (text) {
    showError(text);
  }
  await refresh();
}

function row(text, buttons) {
  const item = document.createElement("div");
  item.className = "row";
  const label = document.createElement("span");
  label.textContent = text;
  item.append(label);
  for (const [title, command, args] of buttons) {
    const button = document.createElement("button");
    button.textContent = title;
    button.addEventListener("click", () => act(command, args));
    item.append(button);
  }
  return item;
}

function render(snapshot) {
  const service = snapshot.service ?? {};
  statusBox.textContent = service.running
    ? `Serving on 127.0.0.1:${snapshot.apiPort}${service.ipv6 ? " and [::1]" : ""}`
    : service.error ?? "Starting…";
  if (service.playerError) statusBox.textContent += ` · ${service.playerError}`;
  const rows = [];
  for (const p of snapshot.pairings ?? []) {
    rows.push(row(`${p.origin} asks to pair`, [["Allow", "decide_pairing", { id: p.id, approve: true }],
                                                 ["Deny", "decide_pairing", { id: p.id, approve: false }]]));
  }
  for (const r of snapshot.folderRequests ?? []) {
    rows.push(row(`${r.origin} asks for a folder`, [
      ["Choose…", "choose_folder", { origin: r.origin, requestId: r.id, writable: false }],
      ["Cancel", "cancel_folder_request", { id: r.id }]]));
  }
  for (const r of snapshot.fileRequests ?? []) {
    rows.push(row(`${r.origin} asks for files`, [
      ["Choose…", "choose_files", { origin: r.origin, requestId: r.id }],
      ["Cancel", "cancel_file_request", { id: r.id }]]));
  }
  requests.replaceChildren(...rows);
}

async function refresh() {
  try {
    render(await invoke("native_snapshot"));
  } catch (text) {
    showError(text);
  }
}

refresh();
setInterval(refresh, 1000);

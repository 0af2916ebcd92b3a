"use strict";

const { describe, test, afterEach } = require("node:test");
const assert = require("node:assert/strict");
const { MARKUP, baseSnapshot, deferred, open, Page } = require("./harness.js");

let page;
afterEach(() => page?.close());

const NOTE = "Quillmoor checks automatically at startup and every six hours. You choose when to install.";

function withClient(snapshot, origin = "https://strandel.tarnwick.app") {
  snapshot.clients.push(origin);
  return snapshot;
}

describe("polls", () => {
  test("one snapshot at start and one every second, also while answers are pending", async () => {
    const s = baseSnapshot();
    page = new Page(s);
    const pending = deferred();
    page.poll = () => pending.promise;
    await page.start();
    assert.equal(page.polls(), 1);
    await page.tick(1000);
    assert.equal(page.polls(), 2);
    await page.tick(2000);
    assert.equal(page.polls(), 4);
    assert.equal(page.calls[0].count, 0, "the poll passes no arguments");
  });

  test("polls that overlap each draw from their own answer", async () => {
    page = new Page();
    const first = deferred();
    const second = deferred();
    const answers = [first, second];
    page.poll = () => answers.shift()?.promise ?? new Promise(() => {});
    await page.start();
    await page.tick(1000);
    const late = baseSnapshot();
    late.version = "9.9.9";
    second.resolve(late);
    await page.settle();
    assert.equal(page.$("footer").textContent, "Tarnwick Quillmoor \u00b7 9.9.9");
    first.resolve(baseSnapshot());
    await page.settle();
    assert.equal(page.$("footer").textContent, "Tarnwick Quillmoor \u00b7 0.2.1");
  });

  test("a box the user ticked stays ticked through any change while its website lives", async () => {
    page = await open(withClient(baseSnapshot()));
    const box = page.$("article input[type=checkbox]");
    box.click();
    await page.tick(3000);
    assert.equal(page.$("article input[type=checkbox]"), box);
    assert.equal(box.checked, true);

    for (const change of [
      (s) => s.pairings.push({ id: "7", origin: "http://localhost:5173", code: "123456", expiresAt: 1 }),
      (s) => (s.updates = { state: "checking" }),
      (s) => (s.service.playerError = "Port 3467 is busy"),
    ]) {
      change(page.snapshot);
      await page.tick(1000);
      assert.equal(page.$("article input[type=checkbox]").checked, true);
    }
    // Gone and back: it starts unticked again.
    const origin = page.snapshot.clients.pop();
    await page.tick(1000);
    page.snapshot.clients.push(origin);
    await page.tick(1000);
    assert.equal(page.$("article input[type=checkbox]").checked, false);
  });

  test("a rejected poll shows its text and keeps what is drawn; the next poll runs on time", async () => {
    const s = withClient(baseSnapshot());
    page = await open(s);
    const area = page.stateArea().firstElementChild;
    page.poll = () => Promise.reject("The window is gone");
    await page.tick(1000);
    assert.equal(page.error, "The window is gone");
    assert.equal(page.stateArea().firstElementChild, area);
    assert.equal(page.$(".service-status").textContent, "Ready to connect");

    page.poll = () => ({ ...baseSnapshot(), pairings: undefined, version: "1.0.0" });
    await page.tick(1000);
    assert.equal(page.polls(), 3);
    assert.match(page.error, /pairings/);
    assert.equal(page.$("footer").textContent, "Tarnwick Quillmoor \u00b7 0.2.1", "nothing drawn from it");
    assert.equal(page.stateArea().firstElementChild, area);
  });
});

describe("actions", () => {
  function withPairings(n) {
    const s = baseSnapshot();
    for (let i = 0; i < n; i++) {
      s.pairings.push({ id: `p${i}`, origin: `http://localhost:${5173 + i}`, code: `12345${i}`, expiresAt: 9 });
    }
    return s;
  }

  test("during an action the status, footer, error box and updates follow the polls; the state area waits", async () => {
    page = await open(withPairings(1));
    const action = deferred();
    page.command = () => action.promise;
    await page.click(page.button("Allow connection"));

    const s = page.snapshot;
    s.pairings = [];
    s.service = { running: false, error: "Port 3466 is busy", playerError: null, ipv6: false };
    s.version = "0.2.2";
    s.updates = { state: "checking" };
    await page.tick(1000);
    assert.equal(page.$(".service-status").textContent, "Quillmoor could not start");
    assert.ok(page.$(".service-status").classList.contains("offline"));
    assert.equal(page.$("footer").textContent, "Tarnwick Quillmoor \u00b7 0.2.2");
    assert.equal(page.error, "Port 3466 is busy");
    assert.deepEqual(page.updates().texts, ["Checking for updates\u2026", NOTE]);
    assert.equal(page.buttons("Allow connection").length, 1, "the state area waits");

    action.resolve(null);
    await page.settle();
    assert.equal(page.buttons("Allow connection").length, 0);
    assert.ok(page.$("main").textContent.includes("No pending requests."));
  });

  test("a click during an action does nothing and leaves that button enabled", async () => {
    page = await open(withPairings(2));
    const action = deferred();
    page.command = () => action.promise;
    const allow = page.button("Allow connection", 0);
    const deny = page.button("Deny", 1);
    await page.click(allow);
    await page.click(deny);
    assert.deepEqual(page.actions().map((c) => c.args), [{ id: "p0", approve: true }]);
    assert.equal(allow.disabled, true);
    assert.equal(deny.disabled, false);
    action.resolve(null);
    await page.settle();
    assert.equal(allow.disabled, false);
    await page.click(page.button("Deny", 1));
    assert.equal(page.actions().length, 2);
  });

  test("a failed action's text stays until the next action, unless a service error replaces it", async () => {
    page = await open(withPairings(1));
    page.command = () => Promise.reject("Access denied");
    const allow = page.button("Allow connection");
    await page.click(allow);
    assert.equal(page.error, "Access denied");
    assert.equal(allow.disabled, false);
    assert.equal(page.button("Allow connection"), allow, "unchanged snapshot: not rebuilt");
    await page.tick(3000);
    assert.equal(page.error, "Access denied");

    page.snapshot.service.playerError = "Port 3467 is busy";
    await page.tick(1000);
    assert.equal(page.error, "Port 3467 is busy");

    page.snapshot.service.playerError = null;
    const next = deferred();
    page.command = () => next.promise;
    await page.click(page.button("Deny"));
    assert.equal(page.error, null, "a new action hides the box");
    next.resolve(null);
    await page.settle();
  });

  test("a successful action rebuilds the state area even when the snapshot is unchanged", async () => {
    page = await open(withPairings(1));
    const allow = page.button("Allow connection");
    await page.click(allow);
    assert.notEqual(page.button("Allow connection"), allow);
  });
});

describe("texts", () => {
  const updateCases = [
    [{ state: "idle" }, ["Check for a new version.", NOTE], ["Check for updates"]],
    [undefined, ["Updates are not configured in this development build."], []],
    [null, ["Updates are not configured in this development build."], []],
    [{ state: "disabled" }, ["Updates are not configured in this development build."], []],
    [{ state: "checking" }, ["Checking for updates\u2026", NOTE], []],
    [{ state: "current", message: "hidden" }, ["You have the latest version.", NOTE], ["Check for updates"]],
    [
      { state: "unpublished" },
      ["No Quillmoor release has been published for this computer yet. You can keep using this version.", NOTE],
      ["Check for updates"],
    ],
    [
      { state: "available", version: "1.2.0", notes: "Faster exports" },
      ["Version 1.2.0 is available.", NOTE, "Faster exports"],
      ["Check for updates", "Install and restart"],
    ],
    [{ state: "available" }, ["Version  is available.", NOTE], ["Check for updates", "Install and restart"]],
    [{ state: "downloading", notes: "Notes" }, ["Downloading and verifying the update\u2026", NOTE, "Notes"], []],
    [{ state: "installing" }, ["Installing. Quillmoor will restart.", NOTE], []],
    [
      { state: "error", message: "Download size or hash mismatch" },
      ["Update failed. Check again to retry.", NOTE, "Download size or hash mismatch"],
      ["Check for updates"],
    ],
    [{ state: "error", message: "" }, ["Update failed. Check again to retry.", NOTE], ["Check for updates"]],
    [{ state: "paused" }, ["paused", NOTE], []],
  ];
  for (const [updates, texts, buttons] of updateCases) {
    test(`updates card for ${JSON.stringify(updates)}`, async () => {
      const s = baseSnapshot();
      if (updates === undefined) delete s.updates;
      else s.updates = updates;
      page = await open(s);
      const card = page.updates();
      assert.equal(card.heading, "Updates");
      assert.deepEqual(card.texts, texts);
      assert.deepEqual(
        card.buttons.map(([text]) => text),
        buttons,
      );
      for (const [text, className] of card.buttons) {
        assert.equal(className, text === "Install and restart" ? "" : "secondary");
      }
    });
  }

  test("an absent updates member is drawn once and then left alone", async () => {
    const s = baseSnapshot();
    delete s.updates;
    page = await open(s);
    const card = page.$("section.updates").firstElementChild;
    await page.tick(2000);
    assert.equal(page.$("section.updates").firstElementChild, card);
  });

  test("header, status line and footer", async () => {
    const s = baseSnapshot();
    s.service.running = false;
    page = await open(s);
    const header = page.$("main#app > header.brand");
    assert.equal(header.querySelector("img.brand-mark").getAttribute("src"), "assets/tarnwick-mark.png");
    assert.equal(header.querySelector("img").getAttribute("alt"), "");
    assert.equal(header.querySelector("h1").textContent, "Tarnwick Quillmoor");
    assert.equal(header.querySelector("h1 + p").textContent, "Your tools. Quillmoored.");
    assert.equal(header.querySelector("span.badge").textContent, "QUILLMOOR");
    const status = page.$(".service-status");
    assert.equal(status.getAttribute("role"), "status");
    assert.equal(status.textContent, "Quillmoor could not start");
    assert.ok(status.classList.contains("offline"));
    assert.equal(page.$("footer").textContent, "Tarnwick Quillmoor \u00b7 0.2.1");
    assert.equal(page.error, null);

    page.snapshot.service.running = true;
    await page.tick(1000);
    assert.equal(status.textContent, "Ready to connect");
    assert.equal(status.classList.contains("offline"), false);
  });

  test("unchanged polls leave the status line, footer and error box untouched; a change is written once", async () => {
    const s = baseSnapshot();
    s.service.error = "Could not bind loopback port 3466. Close the other Quillmoor instance.";
    page = await open(s);
    const nodes = [page.$(".service-status"), page.$("footer"), page.$("#error")];
    const changes = [];
    const observer = new page.window.MutationObserver((records) => changes.push(...records));
    for (const node of nodes) {
      observer.observe(node, { childList: true, characterData: true, subtree: true, attributes: true });
    }
    await page.tick(5000);
    assert.equal(page.polls(), 6);
    assert.deepEqual(changes.splice(0), [], "five unchanged polls mutate nothing");

    page.snapshot.service.running = false;
    await page.tick(3000);
    const touched = changes.map((c) => [c.target === nodes[0] ? "status" : c.target.nodeName, c.type]);
    assert.deepEqual(touched, [
      ["status", "childList"],
      ["status", "attributes"],
    ]);
    assert.equal(nodes[0].textContent, "Quillmoor could not start");
  });

  test("the service's error, or its player error when that is empty, shows in the error box", async () => {
    for (const [service, shown] of [
      [{ error: "API port busy", playerError: "Player port busy" }, "API port busy"],
      [{ error: "", playerError: "Player port busy" }, "Player port busy"],
      [{ error: null, playerError: "" }, null],
    ]) {
      const s = baseSnapshot();
      Object.assign(s.service, service);
      page = await open(s);
      assert.equal(page.error, shown);
      page.close();
      page = null;
    }
  });

  const engineCases = [
    [{ ffmpeg: false }, ["Media tools are not installed in this build.", "Native player ready", "Audio engine ready"], []],
    [
      { player: { running: true, available: true }, audio: { running: true, recording: false } },
      ["Media tools ready", "Native player running", "Audio engine running"],
      ["Stop native player", "Stop audio and microphone"],
    ],
    [
      { player: { running: false, available: false }, audio: { running: true, recording: true } },
      ["Media tools ready", "Native player is not installed in this build.", "Microphone recording for "],
      ["Stop audio and microphone"],
    ],
    [
      { audio: { running: true, recording: true, origin: "http://localhost:5173" } },
      ["Media tools ready", "Native player ready", "Microphone recording for http://localhost:5173"],
      ["Stop audio and microphone"],
    ],
  ];
  for (const [change, lines, buttons] of engineCases) {
    test(`engines card for ${JSON.stringify(change)}`, async () => {
      page = await open({ ...baseSnapshot(), ...change });
      const card = page.$(".engines");
      assert.equal(card.querySelector("h2").textContent, "On this computer");
      assert.deepEqual(
        [...card.querySelectorAll("p")].map((p) => p.textContent),
        lines,
      );
      assert.deepEqual(
        [...card.querySelectorAll("button")].map((b) => b.textContent),
        buttons,
      );
    });
  }

  test("requests and websites in their order, with their texts", async () => {
    const s = baseSnapshot();
    s.dev = true;
    s.audio.request = { id: "m1", origin: "http://localhost:5173" };
    s.folderRequests = [
      { id: "f1", origin: "https://a.example", export: true, drum: false, picture: false },
      { id: "f2", origin: "https://b.example", export: false, drum: true, picture: false },
      { id: "f3", origin: "https://c.example", export: false, drum: false, picture: true },
    ];
    s.fileRequests = [{ id: "r1", origin: "https://d.example" }];
    s.clients = ["https://a.example", "https://b.example"];
    const grant = (id, origin, path, writable, available) => ({ id, origin, path, writable, available });
    s.grants = [
      grant("g1", "https://a.example", "/home/u/Exports", true, true),
      grant("g2", "https://zzz.example", "/home/u/Hidden", true, true),
      grant("g3", "https://b.example", "/home/u/Moved", true, false),
    ];
    s.fileGrants = [{ ...grant("k1", "https://a.example", "/home/u/clip.mov", false, true), kind: "file" }];
    page = await open(s);

    const area = page.stateArea();
    const blocks = [...area.children].map((n) => [n.tagName.toLowerCase(), n.className]);
    assert.deepEqual(blocks, [
      ["p", ""],
      ["section", "engines"],
      ["section", ""],
      ["h2", ""],
      ["p", ""],
      ["section", ""],
      ["section", ""],
      ["section", ""],
      ["section", ""],
      ["h2", ""],
      ["article", ""],
      ["article", ""],
    ]);
    const [dev, , mic, requests, none, exp, drum, picture, files, websites, a, b] = area.children;
    assert.equal(dev.textContent, "Development origins are enabled.");
    assert.equal(mic.querySelector("strong").textContent, "http://localhost:5173 wants to record your microphone");
    assert.equal(requests.textContent, "Connection requests");
    assert.equal(none.textContent, "No pending requests.");
    assert.equal(exp.firstElementChild.textContent, "https://a.example wants to choose an export folder");
    assert.equal(drum.firstElementChild.textContent, "https://b.example wants to choose a drum library");
    assert.equal(picture.firstElementChild.textContent, "https://c.example wants to choose a folder");
    assert.deepEqual(
      [exp, drum, picture].map((n) => [n.querySelector("label").hidden, n.querySelector("input").checked]),
      [
        [false, true],
        [true, false],
        [true, false],
      ],
    );
    assert.equal(exp.querySelector("label").textContent, "Allow exports to the chosen folder");
    assert.equal(files.firstElementChild.textContent, "https://d.example wants to choose files");
    assert.equal(files.querySelector("p").textContent, "Only the selected files will be readable.");
    assert.equal(websites.textContent, "Connected websites");

    const grants = (article) =>
      [...article.querySelectorAll("section")].map((g) => [g.firstElementChild.textContent, g.querySelector("small").textContent]);
    assert.equal(a.querySelector("strong").textContent, "https://a.example");
    assert.deepEqual(grants(a), [
      ["/home/u/Exports", "Read and write"],
      ["/home/u/clip.mov", "Read only"],
    ]);
    assert.deepEqual(grants(b), [["/home/u/Moved", "File or folder unavailable \u2014 choose it again"]]);
    assert.equal(page.$("main").textContent.includes("/home/u/Hidden"), false, "a grant of no client is hidden");
    assert.equal(a.querySelector("input").checked, false);
    assert.deepEqual(
      [...a.querySelectorAll(":scope > button")].map((n) => n.textContent),
      ["Choose folder", "Revoke connection"],
    );
  });

  test("a pairing shows its code on a line of its own and the advice", async () => {
    const s = baseSnapshot();
    s.pairings = [{ id: "p1", origin: "http://localhost:5173", code: "004217", expiresAt: 5 }];
    page = await open(s);
    const card = page.stateArea().querySelector("section:not(.engines)");
    assert.deepEqual(
      [...card.children].map((n) => n.textContent),
      [
        "http://localhost:5173 wants to connect",
        "004217",
        "Check that this code matches the website before approving.",
        "Allow connection",
        "Deny",
      ],
    );
    assert.equal(card.querySelector("strong.code").textContent, "004217");
  });

  test("without clients the hint stands under Connected websites", async () => {
    page = await open(baseSnapshot());
    const heading = page.$$("h2").find((h) => h.textContent === "Connected websites");
    assert.equal(heading.nextElementSibling.textContent, "Open Strandel with ?quillmoor=quillmoor and click Quillmoor.");
  });
});

describe("arguments", () => {
  function everything() {
    const s = baseSnapshot();
    s.updates = { state: "available", version: "0.2.2" };
    s.player.running = true;
    s.audio = { running: true, recording: false, origin: null, request: { id: "mic-01", origin: "https://m.example" } };
    s.pairings = [{ id: "0042", origin: "https://p.example", code: "123456", expiresAt: 1 }];
    s.folderRequests = [{ id: "fold-7", origin: "https://f.example", export: false, drum: false, picture: false }];
    s.fileRequests = [{ id: "file-8", origin: "https://r.example" }];
    s.clients = ["https://c.example"];
    s.grants = [{ id: "grant-1", origin: "https://c.example", path: "/x", writable: true, available: true }];
    s.fileGrants = [{ id: "pick-2", origin: "https://c.example", path: "/y", writable: false, available: true }];
    return s;
  }

  const cases = [
    ["Check for updates", 0, "check_update", undefined],
    ["Install and restart", 0, "install_update", undefined],
    ["Stop native player", 0, "stop_player", undefined],
    ["Stop audio and microphone", 0, "stop_audio", undefined],
    ["Allow this recording", 0, "decide_microphone", { id: "mic-01", approve: true }],
    ["Deny", 0, "decide_microphone", { id: "mic-01", approve: false }],
    ["Allow connection", 0, "decide_pairing", { id: "0042", approve: true }],
    ["Deny", 1, "decide_pairing", { id: "0042", approve: false }],
    ["Choose folder", 0, "choose_folder", { origin: "https://f.example", requestId: "fold-7", writable: false }],
    ["Cancel", 0, "cancel_folder_request", { id: "fold-7" }],
    ["Choose files", 0, "choose_files", { origin: "https://r.example", requestId: "file-8" }],
    ["Cancel", 1, "cancel_file_request", { id: "file-8" }],
    ["Remove access", 0, "revoke_grant", { id: "grant-1" }],
    ["Remove access", 1, "revoke_grant", { id: "pick-2" }],
    ["Choose folder", 1, "choose_folder", { origin: "https://c.example", requestId: null, writable: false }],
    ["Revoke connection", 0, "revoke_origin", { origin: "https://c.example" }],
  ];

  test("each button calls its command with exactly its arguments", async () => {
    page = await open(everything());
    for (const [text, index, name, args] of cases) {
      await page.click(page.button(text, index));
      const call = page.actions().at(-1);
      assert.equal(call.name, name, `${text} #${index}`);
      assert.deepEqual(call.args, args, `${text} #${index}`);
      assert.equal(call.count, args === undefined ? 0 : 1, `${text} #${index}`);
    }
    assert.equal(page.actions().length, cases.length);
  });

  test("each button in a row is named by the row's text as well", async () => {
    page = await open(everything());
    const named = (b) =>
      b
        .getAttribute("aria-labelledby")
        ?.split(" ")
        .map((id) => page.document.getElementById(id).textContent)
        .join(" ");
    assert.equal(named(page.button("Allow connection")), "Allow connection https://p.example wants to connect");
    assert.equal(named(page.button("Cancel", 1)), "Cancel https://r.example wants to choose files");
    assert.equal(named(page.button("Remove access", 1)), "Remove access /y");
    assert.equal(named(page.button("Revoke connection")), "Revoke connection https://c.example");
  });

  const folderCases = [
    [{ drum: true }, false],
    [{ picture: true }, false],
    [{ drum: true, export: true }, true],
    [{ picture: true, export: true }, true],
    [{ export: true }, true],
    [{}, false],
  ];
  for (const [kind, writable] of folderCases) {
    test(`a folder request ${JSON.stringify(kind)} sends writable ${writable}`, async () => {
      const s = baseSnapshot();
      s.folderRequests = [{ id: "f", origin: "https://f.example", export: false, drum: false, picture: false, ...kind }];
      page = await open(s);
      await page.click(page.button("Choose folder"));
      assert.deepEqual(page.actions()[0].args, { origin: "https://f.example", requestId: "f", writable });
    });
  }

  test("a ticked checkbox is sent at the click, each website with its own", async () => {
    const s = baseSnapshot();
    s.folderRequests = [{ id: "f", origin: "https://f.example", export: false, drum: false, picture: false }];
    s.clients = ["https://a.example", "https://b.example"];
    page = await open(s);
    const [request, , second] = page.$$("input[type=checkbox]");
    request.checked = true;
    await page.click(page.button("Choose folder", 0));
    second.checked = true;
    // The action rebuilt the area: tick the new second box.
    page.$$("input[type=checkbox]")[2].checked = true;
    await page.click(page.button("Choose folder", 2));
    await page.click(page.button("Choose folder", 1));
    assert.deepEqual(
      page.actions().map((c) => c.args),
      [
        { origin: "https://f.example", requestId: "f", writable: true },
        { origin: "https://b.example", requestId: null, writable: true },
        { origin: "https://a.example", requestId: null, writable: false },
      ],
    );
  });
});

describe("the keyboard's place", () => {
  const pairing = (id, port) => ({ id, origin: `http://localhost:${port}`, code: "123456", expiresAt: 9 });

  test("after an answer the focus goes to the next control of its area, then to the area's heading", async () => {
    const s = withClient(baseSnapshot());
    s.pairings = [pairing("a", 5173), pairing("b", 5174)];
    s.fileRequests = [{ id: "r", origin: "https://d.example" }];
    page = await open(s);
    page.command = (name, args) => {
      if (name === "decide_pairing") page.snapshot.pairings = page.snapshot.pairings.filter((p) => p.id !== args.id);
      if (name === "cancel_file_request") page.snapshot.fileRequests = [];
      return null;
    };
    const focused = () => page.document.activeElement;
    // Deny of the first pairing: its row goes, the second one's first button takes the focus.
    page.buttons("Deny")[0].focus();
    await page.click(page.buttons("Deny")[0]);
    assert.equal(focused().textContent, "Allow connection");
    assert.equal(focused().getAttribute("aria-labelledby").split(" ").length, 2);
    assert.match(page.$(`#${focused().getAttribute("aria-labelledby").split(" ")[1]}`).textContent, /5174/);
    await page.click(focused());
    assert.equal(focused().textContent, "Choose files");
    await page.click(page.button("Cancel"));
    // Nothing left in the area: its heading.
    assert.equal(focused().tagName, "H2");
    assert.equal(focused().textContent, "Connection requests");
    // A redraw keeps the heading.
    page.snapshot.updates = { state: "current" };
    await page.tick(1000);
    assert.equal(focused().textContent, "Connection requests");

    // An answer that changes nothing keeps the focus on its own button.
    const choose = page.button("Choose folder");
    choose.focus();
    await page.click(choose);
    assert.equal(focused().textContent, "Choose folder");
    // So does a failed one, and a redraw brought by someone else.
    page.command = () => Promise.reject("Access denied");
    await page.click(focused());
    assert.equal(page.error, "Access denied");
    assert.equal(focused().textContent, "Choose folder");
    page.snapshot.pairings = [pairing("c", 5175)];
    await page.tick(1000);
    assert.equal(focused().textContent, "Choose folder");
    assert.equal(page.button("Allow connection").isConnected, true);
  });

  test("the updates card keeps the focus on its button when it is drawn again", async () => {
    page = await open(baseSnapshot());
    page.command = (name) => {
      if (name === "check_update") page.snapshot.updates = { state: "current" };
      return null;
    };
    await page.click(page.button("Check for updates"));
    assert.equal(page.document.activeElement, page.button("Check for updates"));
  });

  test("a new request is announced in the polite live region, one already shown is not", async () => {
    const s = baseSnapshot();
    s.pairings = [pairing("a", 5173)];
    page = await open(s);
    const announcer = page.$("#announcer");
    assert.equal(announcer.getAttribute("aria-live"), "polite");
    assert.equal(announcer.getAttribute("role"), null);
    assert.equal(announcer.textContent, "");
    page.snapshot.pairings.push(pairing("b", 5174));
    page.snapshot.audio.request = { id: "m", origin: "https://m.example" };
    page.snapshot.folderRequests = [{ id: "f", origin: "https://f.example", export: true, drum: false, picture: false }];
    page.snapshot.fileRequests = [{ id: "r", origin: "https://r.example" }];
    await page.tick(1000);
    assert.equal(
      announcer.textContent,
      "https://m.example wants to record your microphone. http://localhost:5174 wants to connect. " +
        "https://f.example wants to choose an export folder. https://r.example wants to choose files",
    );
    // A change that brings no request says nothing new.
    page.snapshot.updates = { state: "current" };
    await page.tick(1000);
    assert.equal(announcer.textContent.startsWith("https://m.example"), true);
    page.snapshot.fileRequests = [{ id: "r2", origin: "https://r.example" }];
    await page.tick(1000);
    assert.equal(announcer.textContent, "https://r.example wants to choose files");
  });
});

describe("a new request is seen", () => {
  const pairing = (id) => ({ id, origin: `http://localhost:${id}`, code: "123456", expiresAt: 9 });
  const folder = (id) => ({ id, origin: "https://f.example", export: false, drum: false, picture: false });

  test("its card is brought into view while the focus stays on the control the user is on", async () => {
    const s = withClient(baseSnapshot());
    s.grants = Array.from({ length: 6 }, (_, i) => ({
      id: `g${i}`,
      origin: s.clients[0],
      path: `/media/take-${i}`,
      writable: false,
      available: true,
    }));
    page = await open(s);
    assert.deepEqual(page.scrolled, [], "the first drawing is shown as it is");
    // The user is low on the page, on the website's last button.
    page.button("Revoke connection").focus();
    page.snapshot.folderRequests = [folder("f1")];
    await page.tick(1000);
    assert.equal(page.document.activeElement, page.button("Revoke connection"));
    assert.equal(page.scrolled.length, 1);
    const { node, options } = page.scrolled[0];
    assert.equal(node.isConnected, true);
    assert.equal(node.tagName, "SECTION");
    assert.equal(node.firstElementChild.textContent, "https://f.example wants to choose a folder");
    assert.deepEqual({ ...options }, { block: "nearest", inline: "nearest" });
  });

  test("the highest of several new requests is shown; a redraw without a new one moves nothing", async () => {
    for (const [change, shown] of [
      [(s) => s.pairings.push(pairing(5174)), "http://localhost:5174 wants to connect"],
      [
        (s) => {
          s.fileRequests = [{ id: "r", origin: "https://r.example" }];
          s.folderRequests = [folder("f2")];
          s.pairings.push(pairing(5175));
        },
        "http://localhost:5175 wants to connect",
      ],
      [
        (s) => (s.audio.request = { id: "m", origin: "https://m.example" }),
        "https://m.example wants to record your microphone",
      ],
      [(s) => (s.updates = { state: "current" }), null],
      [(s) => (s.pairings = []), null],
    ]) {
      const s = baseSnapshot();
      s.pairings = [pairing(5173)];
      page = await open(s);
      change(page.snapshot);
      await page.tick(1000);
      const seen = page.scrolled.map((c) => c.node.firstElementChild.textContent);
      assert.deepEqual(seen, shown ? [shown] : [], String(change));
      page.close();
      page = null;
    }
  });
});

describe("text, never markup", () => {
  test("outside texts show literally and add no element", async () => {
    const s = baseSnapshot();
    s.service.error = MARKUP;
    s.updates = { state: "error", message: MARKUP, notes: MARKUP };
    s.pairings = [{ id: MARKUP, origin: MARKUP, code: MARKUP, expiresAt: 1 }];
    s.audio = { running: true, recording: true, origin: MARKUP, request: { id: "m", origin: MARKUP } };
    s.folderRequests = [{ id: "f", origin: MARKUP, export: false, drum: false, picture: false }];
    s.fileRequests = [{ id: "r", origin: MARKUP }];
    s.clients = [MARKUP];
    s.grants = [{ id: "g", origin: MARKUP, path: MARKUP, writable: true, available: true }];
    page = await open(s);
    assert.equal(page.$$("img").length, 1);
    assert.equal(page.error, MARKUP);
    const main = page.$("main").textContent;
    for (const shown of [
      `${MARKUP} wants to connect`,
      `${MARKUP} wants to record your microphone`,
      `Microphone recording for ${MARKUP}`,
      `${MARKUP} wants to choose a folder`,
      `${MARKUP} wants to choose files`,
    ]) {
      assert.ok(main.includes(shown), shown);
    }
    assert.equal(page.$("strong.code").textContent, MARKUP);
    assert.deepEqual(page.updates().texts.slice(-2), [MARKUP, MARKUP]);

    page.command = () => Promise.reject(MARKUP);
    await page.click(page.button("Remove access"));
    assert.equal(page.error, MARKUP);
    page.poll = () => Promise.reject(MARKUP);
    await page.tick(1000);
    assert.equal(page.error, MARKUP);
    assert.equal(page.$$("img").length, 1);
  });
});

// Loads the window's page into a jsdom window with fake timers and a fake
// command channel that answers from a snapshot the test controls.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { JSDOM } = require("jsdom");
const FakeTimers = require("@sinonjs/fake-timers");

const ui = path.join(__dirname, "..", "..", "ui");
const html = fs.readFileSync(path.join(ui, "index.html"), "utf8");
const script = fs.readFileSync(path.join(ui, "main.js"), "utf8");

const MARKUP = "<img src=x onerror=alert(1)>";

function baseSnapshot() {
  return {
    apiPort: 3466,
    audio: { origin: null, recording: false, request: null, running: false },
    clients: [],
    dev: false,
    ffmpeg: true,
    fileGrants: [],
    fileRequests: [],
    folderRequests: [],
    grants: [],
    pairings: [],
    player: { available: true, running: false },
    playerPort: 3467,
    service: { error: null, ipv6: true, playerError: null, running: true },
    updater: false,
    updates: { state: "idle" },
    version: "0.2.1",
  };
}

function deferred() {
  let resolve, reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

class Page {
  // `snapshot` is what native_snapshot answers (a copy per call) until the
  // test changes `page.snapshot` or sets `page.poll` to answer otherwise.
  constructor(snapshot = baseSnapshot()) {
    this.snapshot = snapshot;
    this.calls = [];
    this.poll = null; // () => value or promise, replaces the snapshot answer
    this.command = () => null; // (name, args) => value or promise
    this.dom = new JSDOM(html, { runScripts: "outside-only", url: "http://tarnwick.localhost/index.html" });
    this.window = this.dom.window;
    this.document = this.window.document;
    this.clock = FakeTimers.withGlobal(this.window).install({
      toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"],
    });
    const page = this;
    // jsdom lays nothing out: record what the page asks to bring into view.
    this.scrolled = [];
    this.window.Element.prototype.scrollIntoView = function (options) {
      page.scrolled.push({ node: this, options });
    };
    this.window.__TARNWICK__ = {
      invoke(name, ...rest) {
        // A plain copy: the page's objects belong to the window's realm.
        const args = rest[0] === undefined ? undefined : JSON.parse(JSON.stringify(rest[0]));
        page.calls.push({ name, args, count: rest.length });
        if (name === "native_snapshot") {
          if (page.poll) return Promise.resolve(page.poll());
          return Promise.resolve(JSON.parse(JSON.stringify(page.snapshot)));
        }
        return Promise.resolve(page.command(name, rest[0]));
      },
    };
  }

  // Runs the page's script and lets its first poll draw.
  async start() {
    this.window.eval(script);
    await this.settle();
    return this;
  }

  async settle() {
    await this.clock.tickAsync(0);
    for (let i = 0; i < 10; i++) await new Promise(setImmediate);
  }

  async tick(ms = 1000) {
    await this.clock.tickAsync(ms);
    await this.settle();
  }

  $(selector) {
    return this.document.querySelector(selector);
  }
  $$(selector) {
    return [...this.document.querySelectorAll(selector)];
  }
  polls() {
    return this.calls.filter((c) => c.name === "native_snapshot").length;
  }
  actions() {
    return this.calls.filter((c) => c.name !== "native_snapshot");
  }
  // Buttons with this text, in document order.
  buttons(text) {
    return this.$$("button").filter((b) => b.textContent === text);
  }
  button(text, index = 0) {
    const found = this.buttons(text)[index];
    if (!found) throw new Error(`no button "${text}" #${index}`);
    return found;
  }
  async click(node) {
    node.click();
    await this.settle();
  }
  get error() {
    const box = this.$("#error");
    return box.hidden ? null : box.textContent;
  }
  // The updates card's paragraphs and buttons.
  updates() {
    const card = this.$("main > section.updates");
    return {
      texts: [...card.querySelectorAll("p")].map((p) => p.textContent),
      buttons: [...card.querySelectorAll("button")].map((b) => [b.textContent, b.className]),
      heading: card.querySelector("h2")?.textContent,
    };
  }
  // The state area: the block between the error box and the updates card.
  stateArea() {
    return this.$("#error").nextElementSibling;
  }
  close() {
    this.clock.uninstall();
    this.window.close();
  }
}

async function open(snapshot) {
  return new Page(snapshot).start();
}

module.exports = { MARKUP, baseSnapshot, deferred, open, Page };

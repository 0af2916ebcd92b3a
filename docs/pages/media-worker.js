// A service worker that lets <video>, <audio> and <img> elements load media
// from Tarnwick Quillmoor. The app's media routes take the token only from
// the x-tarnwick-token header, which an element cannot send: this worker
// sends the element's requests again with the header (and the element's
// Range, so that playback streams and seeks).
const APP = "http://127.0.0.1:3466";
const MEDIA = ["/video/", "/thumbnail/", "/audio-extract/", "/frame-cache/"];

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

// The page keeps its token where the worker can read it (see saveToken).
async function token() {
  const saved = await (await caches.open("tarnwick")).match("/tarnwick-token");
  return saved ? saved.text() : null;
}

self.addEventListener("fetch", (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (url.origin !== APP || !MEDIA.some((prefix) => url.pathname.startsWith(prefix))) return;
  if (request.method !== "GET" && request.method !== "HEAD") return;
  event.respondWith((async () => {
    const headers = { "x-tarnwick-token": (await token()) ?? "" };
    const range = request.headers.get("range");
    if (range) headers.range = range;
    return fetch(url, { method: request.method, headers, mode: "cors", credentials: "omit", cache: "no-store" });
  })());
});

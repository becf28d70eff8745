/*
 * Serves the status page as one HTML document with its styles and script inline. The script polls
 * /api/streamers and /api/recordings every two seconds and fills three tables. It also reads
 * /api/events as a server-sent event stream into an alert list that keeps the newest hundred
 * entries, asking each time only for events after the last sequence seen. A key typed into the
 * form is kept in sessionStorage and sent as X-Api-Key, and any 401 brings the form back.
 */
#include "service/internal/status_page.h"

namespace livekeep::service_internal {

// Everything inline: the page must work on a server without internet access
// and load nothing from anywhere else. Texts from the program (nicknames,
// paths) are only ever set as text, never as markup.
std::string_view status_page_html() {
  // The raw-string delimiter HTML lets the page hold quotes and backslashes unescaped, so its text
  // must never contain the closing sequence. media() gives m:ss or h:mm:ss, so 3723000 ms is
  // 1:02:03 and 65000 ms is 1:05. bytes() divides by 1024 while it can, so 1536 shows as 1.50 KB.
  // The empty-table row spans 8 columns. follow() splits the stream on blank lines, joins each
  // block's data: lines into one JSON event, and after any end or failure waits three seconds
  // before asking again.
  return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>LiveKeep status</title>
<style>
  :root { --green: #3ecb7e; --ink: #1e1e1e; --muted: #777; --line: #e4e7ed; --warn: #fbad44; --bad: #f56c6c; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 14px/1.45 system-ui, "Noto Sans CJK SC", "WenQuanYi Micro Hei", sans-serif; color: var(--ink); background: #f6f7f9; }
  header { display: flex; align-items: baseline; gap: 16px; padding: 14px 24px; background: #fff; border-bottom: 1px solid var(--line); }
  header h1 { margin: 0; font-size: 20px; color: var(--green); }
  #state { color: var(--muted); }
  #cooldown { display: none; margin: 12px 24px 0; padding: 10px 14px; border: 1px solid #f7d89e; background: #fef2e1; border-radius: 6px; }
  main { padding: 8px 24px 24px; display: grid; gap: 18px; }
  section { background: #fff; border: 1px solid var(--line); border-radius: 8px; padding: 12px 16px; overflow-x: auto; }
  h2 { margin: 0 0 8px; font-size: 15px; }
  table { border-collapse: collapse; width: 100%; }
  th, td { text-align: left; padding: 5px 10px 5px 0; border-bottom: 1px solid var(--line); white-space: nowrap; }
  th { color: var(--muted); font-weight: 500; }
  td.path { white-space: normal; word-break: break-all; max-width: 520px; }
  .num { text-align: right; font-variant-numeric: tabular-nums; }
  .live { color: var(--green); font-weight: 600; }
  .rec { color: #d03050; font-weight: 600; }
  .ok { color: var(--green); }
  .behind, .alert { color: var(--bad); }
  .empty { color: var(--muted); }
  ul#alerts { list-style: none; margin: 0; padding: 0; }
  ul#alerts li { padding: 4px 0; border-bottom: 1px solid var(--line); }
  ul#alerts time { color: var(--muted); margin-right: 10px; font-variant-numeric: tabular-nums; }
  #keyform { display: none; margin: 12px 24px; }
  #keyform input { width: 320px; padding: 4px 6px; }
</style>
</head>
<body>
<header><h1>LiveKeep</h1><span id="state">connecting…</span></header>
<form id="keyform"><label>API key <input id="key" type="password" autocomplete="off"></label> <button>Use</button></form>
<div id="cooldown"></div>
<main>
  <section><h2>Streamers</h2>
    <table><thead><tr><th>#</th><th>Streamer</th><th>Live</th><th>Started</th><th>Recording</th><th class="num">Size</th><th class="num">Media</th><th>Health</th></tr></thead>
    <tbody id="streamers"></tbody></table></section>
  <section><h2>Running recordings</h2>
    <table><thead><tr><th>#</th><th>Streamer</th><th>File</th><th class="num">Bytes</th><th class="num">Media</th><th class="num">Reconnects</th><th>Health</th></tr></thead>
    <tbody id="running"></tbody></table></section>
  <section><h2>Recent recordings</h2>
    <table><thead><tr><th>Ended</th><th>Streamer</th><th>File</th><th class="num">Size</th><th class="num">Media</th><th>End</th><th>Health</th></tr></thead>
    <tbody id="recent"></tbody></table></section>
  <section><h2>Alerts and events</h2><ul id="alerts"><li class="empty">none yet</li></ul></section>
</main>
<script>
"use strict";
let key = sessionStorage.getItem("livekeep-key") || "";
const $ = (id) => document.getElementById(id);
function headers() { return key ? { "X-Api-Key": key } : {}; }
function cell(row, text, cls) { const td = row.insertCell(); td.textContent = text == null ? "" : String(text); if (cls) td.className = cls; return td; }
function media(ms) {
  if (ms == null) return "";
  const s = Math.max(0, Math.floor(ms / 1000)), h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s % 60;
  const two = (n) => String(n).padStart(2, "0");
  return h > 0 ? h + ":" + two(m) + ":" + two(r) : m + ":" + two(r);
}
function bytes(n) {
  if (n == null) return "";
  const units = ["B", "KB", "MB", "GB", "TB"]; let i = 0, v = n;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return (i === 0 ? v : v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0)) + " " + units[i];
}
function clock(ms) { return ms ? new Date(ms).toLocaleString() : ""; }
function fill(body, items, columns, none) {
  body.replaceChildren();
  if (items.length === 0) { const r = body.insertRow(); const td = cell(r, none, "empty"); td.colSpan = 8; return; }
  for (const item of items) { const r = body.insertRow(); columns(r, item); }
}
async function get(path) {
  const reply = await fetch(path, { headers: headers(), cache: "no-store" });
  if (reply.status === 401) { $("keyform").style.display = "block"; throw new Error("key"); }
  if (!reply.ok) throw new Error(String(reply.status));
  return reply.json();
}
function showCoolDown(c) {
  const box = $("cooldown");
  if (!c || !c.active) { box.style.display = "none"; return; }
  const cause = c.http_status ? "the platform refused a query (HTTP " + c.http_status + ")" : "queries failed in a row";
  box.textContent = "Cooling down: " + cause + (c.left_ms > 0 ? "; queries resume in " + media(c.left_ms) : "; checking again now");
  box.style.display = "block";
}
async function refresh() {
  try {
    const s = await get("/api/streamers");
    $("state").textContent = (s.monitoring ? "monitoring" : "not monitoring") + " · " + s.recording + " recording · " + s.streamers.length + " streamers";
    showCoolDown(s.cool_down);
    fill($("streamers"), s.streamers, (r, x) => {
      cell(r, x.number, "num"); cell(r, x.nickname + "(" + x.account + ")");
      cell(r, x.live, x.live_now ? "live" : ""); cell(r, x.started);
      cell(r, x.recording, x.recording_now ? "rec" : ""); cell(r, x.bytes != null ? bytes(x.bytes) : x.size, "num"); cell(r, media(x.media_ms), "num");
      cell(r, x.recording_now ? (x.behind ? "behind the clock" : "ok") : "", x.behind ? "behind" : "ok");
    }, "no streamers yet");
    const rec = await get("/api/recordings");
    fill($("running"), rec.running, (r, x) => {
      cell(r, x.number, "num"); cell(r, x.nickname + "(" + x.account + ")"); cell(r, x.path, "path");
      cell(r, bytes(x.bytes), "num"); cell(r, media(x.media_ms), "num"); cell(r, x.reconnects, "num");
      cell(r, x.behind ? "behind the clock" : "ok", x.behind ? "behind" : "ok");
    }, "nothing records now");
    fill($("recent"), rec.recent, (r, x) => {
      cell(r, clock(x.ended_ms)); cell(r, x.nickname + "(" + x.account + ")"); cell(r, x.path, "path");
      cell(r, bytes(x.bytes), "num"); cell(r, media(x.media_ms), "num"); cell(r, x.end_state + (x.reason ? " (" + x.reason + ")" : ""));
      const notes = [];
      if (x.gaps) notes.push(x.gaps + " gaps"); if (x.reconnects) notes.push(x.reconnects + " reconnects"); if (x.bytes_cut) notes.push(x.bytes_cut + " bytes cut");
      cell(r, notes.join(", ") || "clean", notes.length ? "alert" : "ok");
    }, "none yet");
  } catch (e) {
    if (e.message !== "key") $("state").textContent = "not reachable (" + e.message + ")";
  }
}
function addEvent(e) {
  const list = $("alerts");
  if (list.firstChild && list.firstChild.className === "empty") list.replaceChildren();
  const li = document.createElement("li");
  const when = document.createElement("time"); when.textContent = new Date(e.time_ms).toLocaleTimeString();
  const who = e.streamer && e.streamer.nickname ? e.streamer.nickname + "(" + e.streamer.account + ") " : "";
  const what = document.createElement("span"); what.textContent = who + e.kind.replace(/_/g, " ") + (e.detail ? ": " + e.detail : "");
  if (e.kind.startsWith("alert_")) li.className = "alert";
  li.append(when, what); list.prepend(li);
  while (list.children.length > 100) list.lastChild.remove();
}
let lastEvent = 0;
async function follow() {
  while (true) {
    try {
      const reply = await fetch("/api/events?after=" + lastEvent, { headers: Object.assign({ "Accept": "text/event-stream" }, headers()) });
      if (reply.status === 401) { $("keyform").style.display = "block"; await new Promise((r) => setTimeout(r, 3000)); continue; }
      const reader = reply.body.getReader(); const text = new TextDecoder(); let buffer = "";
      while (true) {
        const { value, done } = await reader.read(); if (done) break;
        buffer += text.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end); buffer = buffer.slice(end + 2);
          const data = block.split("\n").filter((l) => l.startsWith("data: ")).map((l) => l.slice(6)).join("\n");
          if (!data) continue;
          const event = JSON.parse(data); lastEvent = event.sequence; addEvent(event);
        }
      }
    } catch (e) { /* the program restarted or the network dropped: try again */ }
    await new Promise((r) => setTimeout(r, 3000));
  }
}
$("keyform").addEventListener("submit", (e) => {
  e.preventDefault(); key = $("key").value.trim(); sessionStorage.setItem("livekeep-key", key);
  $("keyform").style.display = "none"; refresh();
});
refresh(); setInterval(refresh, 2000); follow();
</script>
</body>
</html>
)HTML";
}

}  // namespace livekeep::service_internal

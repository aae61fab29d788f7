// SPDX-License-Identifier: Apache-2.0
// The vrl-gateway dashboard: the sessions the gateway has seen, and one session's
// timeline and heartbeats, kept up to date while heartbeats arrive.
//
// It polls GET /dashboard/sessions once a second with the ETag of the answer it has
// (the gateway answers 304 while nothing changed) and, when something did change,
// fetches the open session's heartbeats after the newest one it already has. Polling
// keeps every request short: a stream held open would tie up one of the gateway's few
// worker threads for as long as the page is open.
//
// Every value shown comes from heartbeats, which are outside input: text reaches the
// page only through textContent, text nodes and attribute values, never as markup.
"use strict";

(() => {
  const POLL_MS = 1000;
  const SVG_NS = "http://www.w3.org/2000/svg";

  // The player states ("ps" codes) in the order the legend lists them.
  const STATES = [
    [3, "PLAYING"],
    [12, "PAUSED"],
    [6, "BUFFERING"],
    [1, "STOPPED"],
    [98, "NOTMONITORED"],
    [100, "UNKNOWN"],
  ];
  const STATE_NAMES = new Map(STATES);

  // The timeline's marks, in legend order.
  const MARKS = [
    ["seek", "Seek"],
    ["error", "Error"],
    ["custom", "Custom event"],
    ["metadata", "Metadata update"],
    ["ad", "Ad break (its ad session)"],
    ["end", "Session end"],
    ["problem", "Heartbeat with a problem"],
  ];

  // State-change members that are player measurements rather than metadata.
  const MEASUREMENTS = new Set(["ps", "br", "pj", "dfcnt", "efps", "afps", "bl", "pht"]);

  const page = {
    etag: null,
    run: null, // the gateway run the numbers belong to
    list: null, // the last /dashboard/sessions answer
    view: { name: "list" },
    session: null, // the open session: { sid, after, heartbeats, summary, dropped, open }
    failingSince: null,
    timer: null,
    busy: false,
    again: false,
  };

  // ---------------------------------------------------------------------------
  // Small helpers
  // ---------------------------------------------------------------------------

  const $ = (selector) => document.querySelector(selector);

  // An element with attributes ("text" sets its text, "class" its classes) and
  // children (nodes, or strings that become text nodes).
  function el(tag, attrs, ...children) {
    return build(document.createElement(tag), attrs, children);
  }

  function svg(tag, attrs, ...children) {
    return build(document.createElementNS(SVG_NS, tag), attrs, children);
  }

  function build(node, attrs, children) {
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === null || value === undefined || value === false) continue;
      if (key === "text") node.textContent = String(value);
      else node.setAttribute(key, value === true ? "" : String(value));
    }
    for (const child of children) {
      if (child !== null && child !== undefined) node.append(child);
    }
    return node;
  }

  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const isNumber = (v) => typeof v === "number" && Number.isFinite(v);
  const stateName = (code) =>
    isNumber(code) ? STATE_NAMES.get(code) || `STATE(${code})` : null;
  const stateClass = (name) => (STATE_NAMES.has(codeOf(name)) ? `st-${name}` : "st-OTHER");
  function codeOf(name) {
    for (const [code, n] of STATES) if (n === name) return code;
    return null;
  }
  const dash = (v) => (v === null || v === undefined || v === "" ? "—" : String(v));

  // Times in the viewer's own time zone; the date only when it is not today.
  const timeFormat = new Intl.DateTimeFormat(undefined, {
    hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23",
  });
  const preciseFormat = new Intl.DateTimeFormat(undefined, {
    hour: "2-digit", minute: "2-digit", second: "2-digit", fractionalSecondDigits: 3,
    hourCycle: "h23",
  });
  const dateFormat = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric" });

  function timeElement(ms, precise) {
    if (!isNumber(ms) || ms <= 0) return document.createTextNode("—");
    const d = new Date(ms);
    let text = (precise ? preciseFormat : timeFormat).format(d);
    if (d.toDateString() !== new Date().toDateString()) text = `${dateFormat.format(d)} ${text}`;
    return el("time", { datetime: d.toISOString(), text });
  }

  // Session time (ms) as "12.3 s" or "4:05.0".
  function sessionTime(ms) {
    const s = ms / 1000;
    if (Math.abs(s) < 60) return `${s.toFixed(Math.abs(s) < 10 ? 2 : 1)} s`;
    const m = Math.floor(s / 60);
    return `${m}:${(s - m * 60).toFixed(1).padStart(4, "0")}`;
  }

  // A playhead (ms) as "1:01.5".
  function playhead(ms) {
    if (!isNumber(ms)) return "—";
    const s = ms / 1000;
    const m = Math.floor(s / 60);
    return `${m}:${(s - m * 60).toFixed(1).padStart(4, "0")}`;
  }

  // "TlmStateChangeEvent" as "StateChange".
  const shortEvent = (t) => String(t).replace(/^Tlm/, "").replace(/Event$/, "") || "?";

  // Enter or Space on a focusable row does what a click does.
  function activateOnKeys(row, action) {
    row.addEventListener("click", action);
    row.addEventListener("keydown", (e) => {
      if (e.target !== row) return;
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        action();
      }
    });
  }

  const sessionHash = (sid) => `#session/${sid}`;

  // A table cell labelled for the card layout of narrow windows.
  const cell = (label, cls, content) =>
    el("td", { "data-label": label, class: cls }, el("span", { class: "value" }, ...content));

  // ---------------------------------------------------------------------------
  // Polling
  // ---------------------------------------------------------------------------

  async function fetchJson(url, etag) {
    const headers = etag ? { "If-None-Match": etag } : {};
    const res = await fetch(url, { headers, cache: "no-store" });
    if (res.status === 304) return { status: 304 };
    const body = await res.json();
    return { status: res.status, etag: res.headers.get("ETag"), body };
  }

  async function tick() {
    if (page.busy) {
      page.again = true;
      return;
    }
    page.busy = true;
    clearTimeout(page.timer);
    try {
      const answer = await fetchJson("/dashboard/sessions", page.etag);
      let changed = false;
      if (answer.status === 200) {
        const run = String(answer.body.version).split(".")[0];
        if (run !== page.run) {
          // Another run of the gateway: its heartbeat numbers start again.
          page.run = run;
          page.session = null;
        }
        page.etag = answer.etag;
        page.list = answer.body;
        changed = true;
      } else if (answer.status !== 304) {
        throw new Error(`status ${answer.status}`);
      }
      page.failingSince = null;
      if (changed) renderList();
      if (page.view.name === "session") {
        // Also when the change came while the list was shown.
        const s = page.session;
        const current = s && s.sid === page.view.sid && s.version === page.list.version;
        if (!current) await loadSession(page.view.sid);
      }
      renderStatus();
    } catch (err) {
      if (page.failingSince === null) page.failingSince = Date.now();
      renderStatus();
    } finally {
      page.busy = false;
      if (page.again) {
        page.again = false;
        tick();
      } else {
        page.timer = setTimeout(tick, POLL_MS);
      }
    }
  }

  async function loadSession(sid) {
    let s = page.session;
    if (!s || s.sid !== sid) {
      s = { sid, after: 0, heartbeats: [], summary: null, dropped: 0, open: new Set(), fresh: true, version: null };
    }
    const answer = await fetchJson(`/dashboard/session?sid=${encodeURIComponent(sid)}&after=${s.after}`);
    if (page.view.name !== "session" || page.view.sid !== sid) return; // left meanwhile
    if (answer.status === 404) {
      page.session = null;
      renderMissingSession(sid);
      return;
    }
    if (answer.status !== 200) throw new Error(`status ${answer.status}`);
    const added = [];
    for (const hb of answer.body.heartbeats) {
      if (hb.n <= s.after) continue;
      s.heartbeats.push(hb);
      added.push(hb);
      s.after = hb.n;
    }
    s.summary = answer.body.session;
    s.dropped = answer.body.dropped || 0;
    s.version = page.list ? page.list.version : null;
    const fresh = s.fresh || page.session !== s;
    s.fresh = false;
    page.session = s;
    renderSession(s, added, fresh);
  }

  function renderStatus() {
    const status = $("#status");
    let text;
    let bad = false;
    if (page.failingSince !== null) {
      bad = true;
      text = `The gateway does not answer (since ${timeFormat.format(new Date(page.failingSince))}); trying again every second.`;
    } else if (page.list) {
      const n = page.list.heartbeats;
      const count = `${n} heartbeat${n === 1 ? "" : "s"}`;
      text = page.list.replay !== null
        ? `Replay of ${page.list.replay} · ${count} · live as more arrive`
        : `Live · ${count} · follows new heartbeats every second`;
    } else {
      text = "Connecting to the gateway…";
    }
    if (status.textContent !== text) status.textContent = text;
    status.classList.toggle("bad", bad);
  }

  // ---------------------------------------------------------------------------
  // Views
  // ---------------------------------------------------------------------------

  function route() {
    const m = /^#session\/(-?\d{1,20})$/.exec(location.hash);
    const before = page.view;
    page.view = m ? { name: "session", sid: Number(m[1]) } : { name: "list" };
    $("#list-view").hidden = page.view.name !== "list";
    $("#session-view").hidden = page.view.name !== "session";
    if (page.view.name === "session") {
      if (!page.session || page.session.sid !== page.view.sid) clearSessionView(page.view.sid);
      $("#session-title").focus();
      tick();
    } else {
      document.title = "Sessions · vrl-gateway";
      if (before.name === "session") {
        const row = document.querySelector(`#sessions tr[data-sid="${before.sid}"]`);
        if (row) row.focus();
      }
    }
  }

  function sortedSessions() {
    const list = page.list ? page.list.sessions.slice() : [];
    list.sort((a, b) => a.first - b.first || a.sid - b.sid);
    return list;
  }

  function kindText(s) {
    if (s.kind === "ad") return s.contentSid !== null ? `ad of ${s.contentSid}` : "ad";
    return s.kind;
  }

  function stateCell(s) {
    const cell = [];
    if (s.state !== null) cell.push(el("span", { class: `pill ${stateClass(s.state)}`, text: s.state }));
    else cell.push("—");
    if (s.ended) cell.push(" ", el("span", { class: "tag-ended", text: "ended" }));
    return cell;
  }

  function problemsCell(n) {
    return el("span", { class: n > 0 ? "count bad" : "count", text: String(n) });
  }

  function renderList() {
    const list = sortedSessions();
    const table = $("#sessions");
    const tbody = table.tBodies[0];
    const focused = document.activeElement && document.activeElement.closest
      ? document.activeElement.closest("#sessions tr[data-sid]")
      : null;
    const focusSid = focused ? focused.dataset.sid : null;
    const rows = list.map((s) => {
      const td = (label, cls, ...content) => cell(label, cls, content);
      const row = el("tr", {
        tabindex: 0,
        "data-sid": s.sid,
        "data-kind": s.kind,
        class: [s.ended ? "ended" : "", s.problems > 0 ? "has-problems" : ""].join(" ").trim() || null,
        title: `Open session ${s.sid}`,
      },
        td("Session", "sid", String(s.sid)),
        td("Kind", "kind", kindText(s)),
        td("Customer key", null, dash(s.customerKey)),
        td("Client id", "wrap", dash(s.clientId)),
        td("Asset", "wrap", dash(s.assetName)),
        td("First heartbeat", null, timeElement(s.first)),
        td("Last heartbeat", null, timeElement(s.last)),
        td("Heartbeats", "num", String(s.heartbeats)),
        td("Events", "num", String(s.events)),
        td("State", "state", ...stateCell(s)),
        td("Problems", "num problems", problemsCell(s.problems)),
      );
      activateOnKeys(row, () => { location.hash = sessionHash(s.sid); });
      return row;
    });
    tbody.replaceChildren(...rows);
    table.hidden = rows.length === 0;
    $("#list-empty").hidden = rows.length !== 0;
    if (focusSid !== null) {
      const again = tbody.querySelector(`tr[data-sid="${focusSid}"]`);
      if (again) again.focus();
    }

    const other = page.list ? page.list.otherProblems : [];
    const box = $("#other-problems");
    box.hidden = other.length === 0;
    box.querySelector("ul").replaceChildren(...other.map((text) => el("li", { text })));
  }

  function clearSessionView(sid) {
    $("#session-title").textContent = `Session ${sid}`;
    document.title = `Session ${sid} · vrl-gateway`;
    $("#session-facts").replaceChildren();
    $("#session-note").hidden = true;
    $("#timeline").replaceChildren(el("p", { class: "empty", text: "Loading…" }));
    $("#heartbeats").tBodies[0].replaceChildren();
  }

  function renderMissingSession(sid) {
    clearSessionView(sid);
    $("#timeline").replaceChildren();
    const note = $("#session-note");
    note.hidden = false;
    note.textContent = `The gateway has no heartbeat with sid ${sid}.`;
  }

  function titleOf(summary) {
    const kinds = { content: "Content session", ad: "Ad session", global: "Global session", collection: "Collection session" };
    return `${kinds[summary.kind] || "Session"} ${summary.sid}`;
  }

  function renderSession(s, added, fresh) {
    const sum = s.summary;
    const title = titleOf(sum);
    if ($("#session-title").textContent !== title) $("#session-title").textContent = title;
    document.title = `${title} · vrl-gateway`;

    const facts = [];
    const fact = (name, ...value) => facts.push(el("div", null, el("dt", { text: name }), el("dd", null, ...value)));
    if (sum.kind === "ad" && sum.contentSid !== null && /^-?\d{1,20}$/.test(sum.contentSid)) {
      fact("Kind", "ad of content session ", el("a", { href: sessionHash(sum.contentSid), text: sum.contentSid }));
    } else if (sum.kind === "ad" && sum.contentSid !== null) {
      fact("Kind", `ad of content session ${sum.contentSid}`);
    } else {
      fact("Kind", sum.kind);
    }
    const ads = (page.list ? page.list.sessions : []).filter((a) => a.kind === "ad" && a.contentSid === String(s.sid));
    if (ads.length) {
      const links = [];
      ads.forEach((a, i) => {
        if (i) links.push(", ");
        links.push(el("a", { href: sessionHash(a.sid), text: String(a.sid) }));
      });
      fact("Ad sessions", ...links);
    }
    fact("Customer key", dash(sum.customerKey));
    fact("Client id", dash(sum.clientId));
    fact("Asset", dash(sum.assetName));
    fact("First heartbeat", timeElement(sum.first));
    fact("Last heartbeat", timeElement(sum.last));
    fact("Heartbeats", String(sum.heartbeats));
    fact("Events", String(sum.events));
    fact("State", ...stateCell(sum));
    fact("Problems", problemsCell(sum.problems));
    $("#session-facts").replaceChildren(...facts);

    const note = $("#session-note");
    note.hidden = s.dropped === 0;
    note.textContent = s.dropped > 0
      ? `The gateway no longer keeps the oldest ${s.dropped} heartbeats of this session; the timeline starts later.`
      : "";

    renderTimeline(s);
    const tbody = $("#heartbeats").tBodies[0];
    if (fresh) tbody.replaceChildren();
    for (const hb of added) tbody.append(...heartbeatRows(s, hb));
  }

  // ---------------------------------------------------------------------------
  // Heartbeats table
  // ---------------------------------------------------------------------------

  function eventSummary(doc) {
    if (!Array.isArray(doc.evs) || doc.evs.length === 0) return { text: "—", title: null };
    const counts = new Map();
    for (const ev of doc.evs) {
      const t = isObject(ev) && typeof ev.t === "string" ? ev.t : "?";
      counts.set(t, (counts.get(t) || 0) + 1);
    }
    const parts = [...counts].map(([t, n]) => `${shortEvent(t)} ×${n}`);
    const full = [...counts].map(([t, n]) => `${t} ×${n}`);
    return { text: parts.join(", "), title: full.join(", ") };
  }

  function roundTrips(doc) {
    if (!Array.isArray(doc.hbinfos) || doc.hbinfos.length === 0) return "—";
    return doc.hbinfos.map((r) => {
      if (!isObject(r)) return "?";
      const seq = isNumber(r.seq) ? `#${r.seq}` : "#?";
      const err = typeof r.err === "string" ? ` ${r.err}` : "";
      const rtt = isNumber(r.rtt) && r.rtt >= 0 ? ` ${r.rtt} ms` : " no reply yet";
      return `${seq}${err}${rtt}`;
    }).join("; ");
  }

  function heartbeatRows(s, hb) {
    const doc = isObject(hb.doc) ? hb.doc : {};
    const problems = Array.isArray(hb.problems) ? hb.problems : [];
    const td = (label, cls, ...content) => cell(label, cls, content);
    const state = stateName(doc.ps);
    const events = eventSummary(doc);
    const seqText = hb.seq === null || hb.seq === undefined ? "—" : String(hb.seq);
    const row = el("tr", {
      tabindex: 0,
      class: problems.length ? "hb problem" : "hb",
      "data-n": hb.n,
      "data-seq": seqText,
      "aria-expanded": "false",
      title: "Show the JSON of this heartbeat",
    },
      td("Seq", "num", seqText),
      td("Time", null, timeElement(hb.received, true)),
      td("State", null, state ? el("span", { class: `pill ${stateClass(state)}`, text: state }) : "—"),
      td("Bitrate", "num", isNumber(doc.br) ? `${doc.br} kbps` : "—"),
      td("Playhead", "num", playhead(doc.pht)),
      td("Events", "wrap", el("span", { title: events.title, text: events.text })),
      td("Round trips", "wrap", roundTrips(doc)),
      td("Problems", "problems wrap", problems.length
        ? el("ul", { class: "problem-list" }, ...problems.map((p) => el("li", { text: p })))
        : "—"),
    );
    const detail = el("tr", { class: "detail", hidden: !s.open.has(hb.n) },
      el("td", { colspan: 8 },
        el("pre", { tabindex: 0, "aria-label": `JSON of heartbeat seq ${seqText}`, text: JSON.stringify(hb.doc, null, 2) })));
    if (s.open.has(hb.n)) row.setAttribute("aria-expanded", "true");
    activateOnKeys(row, () => {
      const open = detail.hidden;
      detail.hidden = !open;
      row.setAttribute("aria-expanded", String(open));
      if (open) s.open.add(hb.n);
      else s.open.delete(hb.n);
    });
    return [row, detail];
  }

  // ---------------------------------------------------------------------------
  // Timeline
  // ---------------------------------------------------------------------------

  // What the session's heartbeats say over session time ("st", ms): state changes
  // (from the events, and each heartbeat's own "ps" as a check point), bitrates, and
  // the events worth a mark.
  function timelineModel(s) {
    const states = [];
    const rates = [];
    const marks = [];
    const beats = [];
    for (const hb of s.heartbeats) {
      const doc = hb.doc;
      if (!isObject(doc)) continue;
      const st = isNumber(doc.st) ? doc.st : null;
      for (const ev of Array.isArray(doc.evs) ? doc.evs : []) {
        if (!isObject(ev)) continue;
        const t = isNumber(ev.st) ? ev.st : st;
        if (t === null) continue;
        const at = `at ${sessionTime(t)}`;
        switch (ev.t) {
          case "TlmStateChangeEvent": {
            const nw = isObject(ev.new) ? ev.new : {};
            if (isNumber(nw.ps)) states.push({ t, code: nw.ps });
            if (isNumber(nw.br)) rates.push({ t, br: nw.br });
            const keys = Object.keys(nw).filter((k) => !MEASUREMENTS.has(k));
            if (keys.length) marks.push({ t, kind: "metadata", text: `Metadata update ${at}: ${keys.join(", ")}` });
            break;
          }
          case "TlmSeekEvent": {
            const acts = { pss: "seek start", pse: "seek end", bd: "scrub start", bu: "scrub end" };
            const what = acts[ev.act] || "seek";
            const to = isNumber(ev.skto) ? ` to ${playhead(ev.skto)}` : "";
            marks.push({ t, kind: "seek", text: `${what[0].toUpperCase()}${what.slice(1)} ${at}${to}` });
            break;
          }
          case "TlmErrorEvent":
            marks.push({ t, kind: "error", text: `${ev.ft === true ? "Fatal error" : "Error"} ${at}: ${dash(ev.err)}` });
            break;
          case "TlmCustomEvent":
            marks.push({ t, kind: "custom", text: `Custom event ${at}: ${dash(ev.name)}` });
            break;
          case "TlmSessionEndEvent":
            marks.push({ t, kind: "end", text: `Session end ${at}` });
            break;
          default:
            break;
        }
      }
      if (st === null) continue;
      if (isNumber(doc.ps)) states.push({ t: st, code: doc.ps });
      if (isNumber(doc.br)) rates.push({ t: st, br: doc.br });
      const problems = Array.isArray(hb.problems) ? hb.problems : [];
      beats.push({ t: st, seq: hb.seq, problems });
    }
    // Ad sessions that name this one, placed by their own start and session times.
    const ads = [];
    const sum = s.summary;
    for (const a of page.list ? page.list.sessions : []) {
      if (a.kind !== "ad" || a.contentSid !== String(s.sid)) continue;
      if (![a.sst, a.firstSt, a.lastSt, sum.sst].every(isNumber)) continue;
      const from = a.sst + a.firstSt - sum.sst;
      const to = a.sst + a.lastSt - sum.sst;
      ads.push({ from, to, text: `Ad break: ad session ${a.sid}, ${sessionTime(from)} to ${sessionTime(to)}` });
    }
    const byTime = (a, b) => a.t - b.t;
    states.sort(byTime); // stable: a heartbeat's own state stays after its events
    rates.sort(byTime);
    marks.sort(byTime);

    const times = [...states, ...rates, ...marks, ...beats].map((p) => p.t)
      .concat(ads.flatMap((a) => [a.from, a.to]));
    const first = times.length ? Math.min(...times) : 0;
    let t1 = times.length ? Math.max(...times) : 1000;
    // From the session's start, unless the kept heartbeats begin well after it.
    const t0 = first >= 0 && first <= (t1 - first) * 0.1 ? 0 : first;
    if (t1 - t0 < 1000) t1 = t0 + 1000;

    const segments = [];
    for (const p of states) {
      const last = segments[segments.length - 1];
      if (last && last.code === p.code) continue;
      if (last) last.to = p.t;
      segments.push({ code: p.code, from: p.t, to: t1 });
    }
    const steps = [];
    for (const p of rates) {
      const last = steps[steps.length - 1];
      if (last && last.br === p.br) continue;
      steps.push({ t: p.t, br: p.br });
    }
    return {
      t0, t1, marks, beats, ads, steps,
      segments: segments.filter((g) => g.to > g.from),
    };
  }

  // An axis label: "1.5 s" below a second's steps, "12 s", "2:30" from a minute on.
  function tickText(t, step) {
    if (t < 60000 || step < 1000) return `${(t / 1000).toFixed(step < 1000 ? 1 : 0)} s`;
    const m = Math.floor(t / 60000);
    return `${m}:${String(Math.round((t - m * 60000) / 1000)).padStart(2, "0")}`;
  }

  function niceStep(span, maxTicks) {
    const steps = [100, 200, 500, 1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000,
      300000, 600000, 900000, 1800000, 3600000, 7200000];
    for (const step of steps) if (span / step <= maxTicks) return step;
    return steps[steps.length - 1] * Math.ceil(span / maxTicks / steps[steps.length - 1]);
  }

  function glyph(kind, x, y) {
    const r = 5;
    switch (kind) {
      case "seek":
        return svg("path", { d: `M${x} ${y - r} L${x + r} ${y + r} L${x - r} ${y + r} Z` });
      case "error":
        return svg("path", { d: `M${x - r} ${y - r} L${x + r} ${y + r} M${x + r} ${y - r} L${x - r} ${y + r}`, "stroke-width": 2.5 });
      case "custom":
        return svg("path", { d: `M${x} ${y - r - 1} L${x + r + 1} ${y} L${x} ${y + r + 1} L${x - r - 1} ${y} Z` });
      case "metadata":
        return svg("rect", { x: x - r + 0.5, y: y - r + 0.5, width: 2 * r - 1, height: 2 * r - 1 });
      default:
        return svg("circle", { cx: x, cy: y, r });
    }
  }

  // Rows of the marks lane: seeks and errors on one, custom events and metadata on
  // the other, so that marks at the same moment stay apart.
  const MARK_ROW = { seek: 0, error: 0, custom: 1, metadata: 1 };

  function renderTimeline(s) {
    const box = $("#timeline");
    const model = timelineModel(s);
    if (model.segments.length === 0 && model.steps.length === 0 && model.marks.length === 0) {
      box.replaceChildren(el("p", { class: "empty", text: "Nothing to draw: no heartbeat of this session gives a state, a bitrate or an event." }));
      return;
    }
    const width = Math.max(300, Math.floor(box.clientWidth || 800));
    const left = 78;
    const right = 14;
    const lane = { adTop: 4, marks: [26, 44], bandTop: 58, bandH: 30, rateTop: 100, rateH: 70, axis: 184 };
    const height = 212;
    const x = (t) => left + ((t - model.t0) / (model.t1 - model.t0)) * (width - left - right);

    const summary = model.segments.map((g) => `${stateName(g.code)} from ${sessionTime(g.from)}`).join(", ");
    const root = svg("svg", {
      width, height, viewBox: `0 0 ${width} ${height}`, role: "img",
      "aria-label": `Timeline of ${sessionTime(model.t1 - model.t0)}. Player state: ${summary || "none"}.`,
    });

    // Lane names.
    const laneLabel = (y, text) => svg("text", { x: 6, y, class: "lane-label", text });
    root.append(laneLabel(38, "Events"), laneLabel(lane.bandTop + 20, "State"),
      laneLabel(lane.rateTop + lane.rateH / 2 + 4, "Bitrate"));

    // Time axis with ticks.
    const axis = svg("g", { class: "axis" });
    axis.append(svg("line", { x1: left, x2: width - right, y1: lane.axis, y2: lane.axis }));
    const step = niceStep(model.t1 - model.t0, Math.max(2, Math.floor((width - left - right) / 90)));
    for (let t = Math.ceil(model.t0 / step) * step; t <= model.t1; t += step) {
      axis.append(
        svg("line", { x1: x(t), x2: x(t), y1: lane.axis, y2: lane.axis + 5 }),
        svg("text", { x: x(t), y: lane.axis + 18, "text-anchor": "middle", text: tickText(t, step) }));
    }
    root.append(axis);

    // Heartbeats as ticks on the axis; red with a problem.
    const beats = svg("g", { class: "beats" });
    for (const b of model.beats) {
      const problem = b.problems.length > 0;
      beats.append(svg("line", {
        x1: x(b.t), x2: x(b.t), y1: lane.axis - 8, y2: lane.axis,
        class: problem ? "beat mark-problem" : "beat", "data-kind": problem ? "problem" : null,
      }, svg("title", { text: `Heartbeat seq ${dash(b.seq)} at ${sessionTime(b.t)}${problem ? `: ${b.problems.join("; ")}` : ""}` })));
    }
    root.append(beats);

    // Player state bands.
    const bands = svg("g", { class: "bands" });
    for (const g of model.segments) {
      const name = stateName(g.code);
      const x0 = x(g.from);
      const w = Math.max(1, x(g.to) - x0);
      const band = svg("g", { class: `band ${stateClass(name)}`, "data-state": name },
        svg("rect", { x: x0, y: lane.bandTop, width: w, height: lane.bandH }),
        svg("title", { text: `${name}, ${sessionTime(g.from)} to ${sessionTime(g.to)}` }));
      if (w > name.length * 7.5 + 8) {
        band.append(svg("text", { x: x0 + 5, y: lane.bandTop + 20, class: "band-label", text: name }));
      }
      bands.append(band);
    }
    root.append(bands);

    // Bitrate as a step line over its own scale.
    const maxBr = Math.max(1, ...model.steps.map((p) => p.br));
    const y = (br) => lane.rateTop + lane.rateH - (br / maxBr) * lane.rateH;
    const rate = svg("g", { class: "rate" });
    rate.append(
      svg("line", { class: "grid", x1: left, x2: width - right, y1: y(maxBr), y2: y(maxBr) }),
      svg("line", { class: "grid", x1: left, x2: width - right, y1: y(0), y2: y(0) }),
      svg("text", { x: left - 6, y: y(maxBr) + 4, "text-anchor": "end", class: "scale", text: `${maxBr}` }),
      svg("text", { x: left - 6, y: y(0) + 4, "text-anchor": "end", class: "scale", text: "0 kbps" }));
    if (model.steps.length) {
      let d = `M${x(model.steps[0].t)} ${y(model.steps[0].br)}`;
      for (const p of model.steps.slice(1)) d += ` H${x(p.t)} V${y(p.br)}`;
      d += ` H${x(model.t1)}`;
      rate.append(svg("path", { class: "rate-line", d, "data-steps": model.steps.map((p) => p.br).join(" ") },
        svg("title", { text: `Bitrate: ${model.steps.map((p) => `${p.br} kbps from ${sessionTime(p.t)}`).join(", ")}` })));
    } else {
      rate.append(svg("text", { x: left + 8, y: lane.rateTop + 40, class: "scale", text: "no bitrate reported" }));
    }
    root.append(rate);

    // Ad breaks, event marks and the session end.
    const marks = svg("g", { class: "marks" });
    for (const a of model.ads) {
      marks.append(svg("g", { class: "mark mark-ad", "data-kind": "ad" },
        svg("rect", { x: x(a.from), y: lane.adTop, width: Math.max(3, x(a.to) - x(a.from)), height: 10 }),
        svg("title", { text: a.text })));
    }
    for (const m of model.marks) {
      if (m.kind === "end") {
        marks.append(svg("g", { class: "mark mark-end", "data-kind": "end" },
          svg("line", { x1: x(m.t), x2: x(m.t), y1: lane.adTop, y2: lane.axis }),
          svg("title", { text: m.text })));
        continue;
      }
      marks.append(svg("g", { class: `mark mark-${m.kind}`, "data-kind": m.kind },
        glyph(m.kind, x(m.t), lane.marks[MARK_ROW[m.kind]]),
        svg("title", { text: m.text })));
    }
    root.append(marks);
    box.replaceChildren(root);
  }

  function renderLegend() {
    const items = STATES.map(([, name]) =>
      el("li", null, el("span", { class: `swatch ${stateClass(name)}`, "aria-hidden": "true" }), name));
    items.push(el("li", null, legendGlyph("rate"), "Bitrate (kbps)"));
    for (const [kind, label] of MARKS) items.push(el("li", null, legendGlyph(kind), label));
    $("#legend").replaceChildren(...items);
  }

  function legendGlyph(kind) {
    const icon = svg("svg", { width: 16, height: 16, viewBox: "0 0 16 16", "aria-hidden": "true", class: `icon mark-${kind}` });
    if (kind === "rate") icon.append(svg("path", { class: "rate-line", d: "M1 12 H6 V4 H15" }));
    else if (kind === "ad") icon.append(svg("rect", { x: 1, y: 4, width: 14, height: 8 }));
    else if (kind === "end") icon.append(svg("line", { x1: 8, x2: 8, y1: 1, y2: 15 }));
    else if (kind === "problem") icon.append(svg("line", { x1: 8, x2: 8, y1: 2, y2: 14, class: "beat" }));
    else icon.append(glyph(kind, 8, 8));
    return icon;
  }

  // ---------------------------------------------------------------------------
  // Start
  // ---------------------------------------------------------------------------

  function start() {
    renderLegend();
    window.addEventListener("hashchange", route);
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && page.view.name === "session") location.hash = "";
    });
    let pending = false;
    window.addEventListener("resize", () => {
      if (pending) return;
      pending = true;
      requestAnimationFrame(() => {
        pending = false;
        if (page.view.name === "session" && page.session) renderTimeline(page.session);
      });
    });
    route();
    if (page.view.name === "list") tick();
    document.body.dataset.ready = "true";
  }

  start();
})();

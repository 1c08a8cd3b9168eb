// The class display: the current session's results from tallyd.
//
// The server keeps the exact tally ("each keypad's last answer counts"); the
// page reads it (GET /api/session/tally) at load and again, throttled, after
// record events, and only draws. Events come over the WebSocket
// /api/events?since=<last seq applied> (EventSource /api/events/sse when a
// WebSocket cannot be opened); a lost connection is opened again with a
// growing pause, keeping the last seq, so the page gets what it missed and
// never applies a seq twice. A "reset" (events no longer kept) rereads all.
"use strict";

(function () {
  const REFETCH_MS = 50;          // at most one tally read per this, while records arrive
  const BACKOFF_FIRST_MS = 250;
  const BACKOFF_MAX_MS = 5000;
  const WS_FAILS_BEFORE_SSE = 3;  // WebSocket openings refused by a reachable service before EventSource

  const KIND_TITLES = {
    "idle": "Waiting", "vote": "Vote", "race": "Race", "multi": "Multiple choice", "score": "Score",
    "exam-election": "Exam: one answer", "exam-choice": "Exam: choices", "exam-score": "Exam: score",
    "homework-out": "Homework", "homework-in": "Homework collection", "commtest": "Keypad test",
  };

  // ---- state ----------------------------------------------------------------------------
  const st = {
    session: null,   // GET /api/session's "session"
    tally: null,     // GET /api/session/tally's "tally"
    hidden: false,
    answered: 0,
    seen: 0,
    lastSeq: 0,      // the last event applied
    lastQuestion: null,  // exam kinds: the question of the newest record
    link: "connecting",  // "websocket", "sse", "connecting", "reconnecting"
    retries: 0,          // openings tried since the connection was lost
  };
  const applied = [];  // seqs applied, in order (the test hook's)
  let resets = 0;

  // The teacher's token from the link (#token=...): kept for this tab only
  // (sessionStorage, never a cookie) and taken out of the address bar, which
  // a projector shows to the class.
  const token = (function () {
    const fromHash = new URLSearchParams(location.hash.slice(1)).get("token");
    if (fromHash) {
      try { sessionStorage.setItem("tallyd-token", fromHash); } catch (e) { /* storage off */ }
      history.replaceState(null, "", location.pathname + location.search);
      return fromHash;
    }
    try { return sessionStorage.getItem("tallyd-token") || ""; } catch (e) { return ""; }
  })();

  const $ = (id) => document.getElementById(id);

  // ---- reading the state -----------------------------------------------------------------
  async function getJson(path) {
    const r = await fetch(path, { cache: "no-store" });
    if (!r.ok) throw new Error(path + ": HTTP " + r.status);
    return r.json();
  }

  let readCount = 0;    // tally reads started
  let readShown = 0;    // the newest read drawn (an older answer arriving late is dropped)
  let readBusy = false;
  let readAgain = false;
  let readLastStart = 0;
  let readTimer = null;

  async function readAll() {
    try {
      const [s, d] = await Promise.all([getJson("/api/session"), getJson("/api/display")]);
      st.session = s.session;
      st.hidden = !!d.hidden;
      if (st.session) { st.answered = st.session.answered; st.seen = st.session.seen; }
      render();
    } catch (e) { /* the stream's next connection reads again */ }
    scheduleTally(true);
  }

  // Reads the tally now when none is on its way and the last read is old
  // enough, else once the current one is back: a burst of records costs a
  // read per REFETCH_MS, and the last record of a burst is always shown.
  function scheduleTally(now) {
    if (readBusy) { readAgain = true; return; }
    if (readTimer) return;
    const wait = now ? 0 : Math.max(0, readLastStart + REFETCH_MS - performance.now());
    if (wait === 0) { readTally(); return; }
    readTimer = setTimeout(() => { readTimer = null; readTally(); }, wait);
  }

  async function readTally() {
    readBusy = true;
    readAgain = false;
    readLastStart = performance.now();
    const mine = ++readCount;
    try {
      const t = await getJson("/api/session/tally");
      if (mine > readShown) {
        readShown = mine;
        st.tally = t.tally;
        if (st.tally) { st.answered = st.tally.answered; st.seen = st.tally.seen; }
        render();
      }
    } catch (e) { /* the next record or connection reads again */ }
    readBusy = false;
    if (readAgain) scheduleTally(false);
  }

  // ---- events ----------------------------------------------------------------------------
  function applyEvent(ev) {
    if (ev.type === "reset") {
      // Events after our number are no longer kept: go on from the first
      // kept one and read everything again.
      resets++;
      st.lastSeq = ev.first - 1;
      readAll();
      return;
    }
    if (typeof ev.seq !== "number" || ev.seq <= st.lastSeq) return;  // seen already
    st.lastSeq = ev.seq;
    applied.push(ev.seq);
    switch (ev.type) {
      case "session":
        st.session = Object.assign({}, ev.session, { sent: ev.sent, records: 0, answered: 0, seen: 0 });
        st.tally = null;
        st.answered = 0;
        st.seen = 0;
        st.lastQuestion = null;
        render();
        scheduleTally(true);
        break;
      case "record": {
        const r = ev.record;
        if (typeof r.answered === "number") { st.answered = r.answered; st.seen = r.seen; }
        if (r.counted && r.value && typeof r.value.question === "number") st.lastQuestion = r.value.question;
        renderCounts();
        if (r.counted) scheduleTally(false);
        break;
      }
      case "display":
        st.hidden = !!ev.hidden;
        render();
        break;
      default:
        break;  // registrations, replies, errors, acks: nothing to draw
    }
  }

  // ---- the connection ----------------------------------------------------------------------
  let backoff = BACKOFF_FIRST_MS;
  let wsFails = 0;
  let useSse = typeof WebSocket === "undefined";
  let current = null;  // the open WebSocket or EventSource
  let retryTimer = null;

  function setLink(state) {
    st.link = state;
    $("link").classList.toggle("live", state === "websocket" || state === "sse");
    $("link-text").textContent = state === "websocket" || state === "sse" ? "Live"
      : state === "connecting" ? "Connecting" : "Connection lost, trying again";
  }

  function sinceQuery() { return st.lastSeq > 0 ? "?since=" + st.lastSeq : ""; }

  function connect() {
    retryTimer = null;
    if (useSse) return connectSse();
    const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/events" +
                             sinceQuery());
    current = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      wsFails = 0;
      st.retries = 0;
      backoff = BACKOFF_FIRST_MS;
      setLink("websocket");
      scheduleTally(true);  // what changed while the page was away
    };
    ws.onmessage = (m) => {
      let ev;
      try { ev = JSON.parse(m.data); } catch (e) { return; }
      applyEvent(ev);
    };
    ws.onclose = () => {
      if (current !== ws) return;
      current = null;
      if (opened) return retry();
      // Never opened: when the service answers plain requests, something
      // between (a proxy) refuses WebSocket, and after a few tries the page
      // takes Server-Sent Events. A service that is down is only retried.
      fetch("/healthz", { cache: "no-store" })
        .then((r) => { if (r.ok && ++wsFails >= WS_FAILS_BEFORE_SSE) useSse = true; })
        .catch(() => {})
        .finally(retry);
    };
  }

  function connectSse() {
    // EventSource sends Last-Event-ID by itself when it reconnects; the
    // first opening (and ours after an error) names our number.
    const es = new EventSource("/api/events/sse" + sinceQuery());
    current = es;
    es.onopen = () => {
      st.retries = 0;
      backoff = BACKOFF_FIRST_MS;
      setLink("sse");
      scheduleTally(true);
    };
    es.onmessage = (m) => {
      let ev;
      try { ev = JSON.parse(m.data); } catch (e) { return; }
      applyEvent(ev);
    };
    es.onerror = () => {
      if (current !== es) return;
      // Opened again by us (with our own number and back-off), not by the
      // browser's fixed retry.
      es.close();
      current = null;
      retry();
    };
  }

  function retry() {
    setLink("reconnecting");
    if (retryTimer) return;
    st.retries++;
    const wait = backoff;
    backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
    retryTimer = setTimeout(connect, wait);
  }

  // ---- the teacher's switch ----------------------------------------------------------------
  async function setHidden(hidden) {
    const headers = { "Content-Type": "application/json" };
    if (token) headers["Authorization"] = "Bearer " + token;
    $("switch-error").textContent = "";
    try {
      const r = await fetch("/api/display", { method: "PUT", headers, body: JSON.stringify({ hidden }) });
      if (r.status === 401) {
        $("switch-error").textContent = "This switch needs the teacher's link (ending in #token=...)";
        return;
      }
      if (!r.ok) {
        const body = await r.json().catch(() => ({}));
        $("switch-error").textContent = body.error || "The switch failed (HTTP " + r.status + ")";
        return;
      }
      st.hidden = !!(await r.json()).hidden;  // the display event follows
      render();
    } catch (e) {
      $("switch-error").textContent = "The service cannot be reached";
    }
  }

  // ---- drawing -----------------------------------------------------------------------------
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function keyLabel(key, letters) {
    if (key === "none") return "No key";
    const n = Number(key);
    if (letters && n >= 1 && n <= 26) return String.fromCharCode(64 + n);
    return String(key);
  }

  function numberText(x) {
    if (typeof x !== "number") return String(x);
    return Number.isInteger(x) ? String(x) : String(Math.round(x * 100) / 100);
  }

  // counts: [[label, n], ...]. The bars of the last drawing are kept when
  // the labels are the same, so that their heights move smoothly.
  function bars(counts, total, old) {
    const labels = counts.map((c) => c[0]).join("\n");
    let box = old;
    if (!box || box.dataset.labels !== labels) {
      box = el("div", "bars" + (counts.length > 8 ? " many" : ""));
      box.dataset.labels = labels;
      counts.forEach(([label], i) => {
        const bar = el("div", "bar");
        bar.dataset.label = label;
        const track = el("div", "track");
        track.appendChild(el("div", "count"));
        track.appendChild(el("div", "share"));
        track.appendChild(el("div", "fill c" + (i % 8)));
        bar.appendChild(track);
        bar.appendChild(el("div", "label", label));
        box.appendChild(bar);
      });
    }
    const max = Math.max(1, ...counts.map((c) => c[1]));
    counts.forEach(([, n], i) => {
      const bar = box.children[i];
      bar.querySelector(".count").textContent = String(n);
      bar.querySelector(".share").textContent = total > 0 ? Math.round((100 * n) / total) + "%" : "";
      bar.querySelector(".fill").style.height = (80 * n) / max + "%";
    });
    return box;
  }

  function countsOf(obj, letters) {
    const keys = Object.keys(obj || {}).sort((a, b) => (a === "none") - (b === "none") || Number(a) - Number(b));
    return keys.map((k) => [keyLabel(k, letters), obj[k]]);
  }

  // Exam kinds: the question answered last (else the highest with answers).
  function examQuestion(list) {
    if (!Array.isArray(list) || list.length === 0) return null;
    return list.find((q) => q.question === st.lastQuestion) || list[list.length - 1];
  }

  function stats(s) {
    const box = el("div", "stats");
    const row = (name, value) => {
      const d = el("div");
      d.appendChild(el("span", "muted", name));
      d.appendChild(el("b", "", value));
      box.appendChild(d);
    };
    row("Scores", String(s.count || 0));
    if (s.count) {
      row("Mean", numberText(s.mean));
      row("Lowest", numberText(s.min));
      row("Highest", numberText(s.max));
    }
    return box;
  }

  function renderCounts() {
    $("answered-count").textContent = String(st.answered);
    $("seen-count").textContent = String(st.seen);
  }

  function render() {
    const s = st.session;
    const t = st.tally && s && st.tally.session === (s.id & 0xff) ? st.tally : null;
    const kind = s ? s.kind : null;
    $("kind").textContent = kind ? KIND_TITLES[kind] || kind : "Class display";
    $("session-id").textContent = s ? "Session " + s.id : "";
    renderCounts();
    $("switch").textContent = st.hidden ? "Show results" : "Hide results";

    const results = $("results");
    const question = $("question");
    const message = $("message");
    const oldBars = results.querySelector(":scope > .bars");
    // Shows `node` alone in the results (kept in place when it is there
    // already, so that its bars' heights move rather than jump).
    const put = (node) => {
      if (results.childNodes.length !== 1 || results.firstChild !== node) results.replaceChildren(node);
    };
    question.textContent = "";
    message.hidden = true;
    // Hidden: nothing of the results is in the page, only the answered count.
    $("hidden-note").hidden = !st.hidden || !s;
    results.hidden = st.hidden;
    if (!s) { results.replaceChildren(); message.hidden = false; message.textContent = "No question yet"; return; }
    if (st.hidden) { results.replaceChildren(); return; }

    const letters = !!s.letters;
    const total = t ? t.answered : 0;
    if (kind === "race") {
      const list = el("ol", "race");
      list.id = "race";
      const order = (t && t.race) || [];
      if (order.length > 16) list.classList.add("many");
      for (const entry of order) list.appendChild(el("li", "", entry.keypad));
      put(list);
      if (order.length === 0) { message.hidden = false; message.textContent = "Ready... press your key!"; }
      return;
    }
    if (kind === "vote" || kind === "multi") {
      const counts = t && t[kind] ? countsOf(t[kind], letters) : [];
      if (counts.length) put(bars(counts, total, oldBars));
      else results.replaceChildren();
      return;
    }
    if (kind === "exam-election" || kind === "exam-choice") {
      const q = t ? examQuestion(t[kind]) : null;
      if (!q) { results.replaceChildren(); message.hidden = false; message.textContent = "Waiting for answers"; return; }
      question.textContent = "Question " + q.question + " (" + q.answered + " answered)";
      put(bars(countsOf(q.counts, letters), q.answered, oldBars));
      return;
    }
    if (kind === "score") {
      const box = el("div", "score");
      const h = t && t.histogram;
      if (h) {
        const hist = bars(h.buckets.map((b) => [b.from === b.to ? numberText(b.from)
          : numberText(b.from) + "-" + numberText(b.to), b.count]), total);
        hist.classList.add("histogram");
        box.appendChild(hist);
      }
      box.appendChild(stats((t && t.score) || { count: 0 }));
      put(box);
      return;
    }
    if (kind === "exam-score") {
      const q = t ? examQuestion(t["exam-score"]) : null;
      if (!q) { results.replaceChildren(); message.hidden = false; message.textContent = "Waiting for answers"; return; }
      question.textContent = "Question " + q.question;
      const box = el("div", "score");
      box.appendChild(stats(q.counts));
      put(box);
      return;
    }
    results.replaceChildren();
    message.hidden = false;
    message.textContent = kind === "idle" ? "Waiting for the next question" : "Collecting answers";
  }

  // ---- start -------------------------------------------------------------------------------
  $("switch").addEventListener("click", () => setHidden(!st.hidden));
  document.addEventListener("keydown", (e) => {
    if ((e.key === "h" || e.key === "H") && !e.ctrlKey && !e.metaKey && !e.altKey) setHidden(!st.hidden);
  });

  // Read-only, for tests and the curious: the seqs applied and a copy of the state.
  window.tallyDisplay = Object.freeze({
    applied: () => applied.slice(),
    state: () => JSON.parse(JSON.stringify(Object.assign({ resets }, st))),
  });

  render();
  readAll();
  connect();
})();

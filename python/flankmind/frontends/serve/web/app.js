// The Flankmind page: the game lives here, the rules and the engine on the
// server. Every request carries the whole position, so the server keeps no
// game and several tabs never interfere.
"use strict";

const START = "---------------------------OX------XO--------------------------- X";
const COLS = "abcdefgh";
const CELL = 50;
const MARGIN = 20;
const SVG = "http://www.w3.org/2000/svg";
// Graph points come from quick searches; the engine's own searches, when
// deeper, replace them.
const GRAPH_DEPTH = 8;

const $ = (id) => document.getElementById(id);

const state = {
  // plies[0] is the start; plies[i] the position after the i-th move.
  plies: [{ position: START, move: null, flips: [] }],
  cursor: 0,
  info: null,        // /api/moves for plies[cursor]
  paused: false,     // engine moves wait for "Engine move"
  values: new Map(), // position -> {black, discs, exact, depth}
  analysis: null,    // /api/analyze of the current position
  showValues: false,
  generation: 0,     // bumped on every change; stale answers are dropped
  searches: new Set(),
  searchStarted: 0,
  lastSearch: null,  // the engine's last move and its search
};

// --- server ---------------------------------------------------------------

class ServerError extends Error {}

async function api(path, params, signal) {
  const query = new URLSearchParams(params).toString();
  let response;
  try {
    response = await fetch(path + "?" + query, { signal, cache: "no-store" });
  } catch (error) {
    if (error.name === "AbortError") throw error;
    throw new ServerError("Cannot reach the Flankmind server. Is flankmind serve still running?");
  }
  let body;
  try {
    body = await response.json();
  } catch (error) {
    if (error.name === "AbortError") throw error;
    throw new ServerError(`The server sent a broken answer (HTTP ${response.status}).`);
  }
  if (!response.ok) {
    const error = new ServerError(body.error || `HTTP ${response.status}`);
    error.status = response.status;
    throw error;
  }
  showError(null);
  return body;
}

// A cancellable search: the fetch is aborted and the server told to kill
// the worker at once (it would also notice the closed connection).
async function search(path, params, kind) {
  const job = kind + "-" + Math.random().toString(36).slice(2) + Date.now().toString(36);
  const entry = { job, kind, controller: new AbortController() };
  state.searches.add(entry);
  if (kind === "move") startThinking();
  try {
    return await api(path, { ...params, job }, entry.controller.signal);
  } catch (error) {
    if (error.name === "AbortError" || error.status === 409) return null;
    throw error;
  } finally {
    state.searches.delete(entry);
    if (kind === "move") stopThinking();
  }
}

function cancelSearches(kinds) {
  for (const entry of [...state.searches]) {
    if (kinds && !kinds.includes(entry.kind)) continue;
    entry.controller.abort();
    state.searches.delete(entry);
    fetch("/api/cancel?" + new URLSearchParams({ job: entry.job })).catch(() => {});
    if (entry.kind === "move") stopThinking();
  }
}

function showError(message) {
  const box = $("error");
  box.hidden = !message;
  box.textContent = message || "";
  if (message) document.body.dataset.error = "1";
  else delete document.body.dataset.error;
}

function report(error) {
  if (error && error.name === "AbortError") return;
  showError(error instanceof ServerError ? error.message : `Something went wrong: ${error}`);
  render();
}

// --- game -----------------------------------------------------------------

const sideOf = (position) => (position.trim().slice(-1) === "X" ? "black" : "white");
const current = () => state.plies[state.cursor];

function humans() {
  const players = $("players").value;
  return { black: ["black"], white: ["white"], both: ["black", "white"], none: [] }[players];
}

function isHumanTurn() {
  return state.info && humans().includes(state.info.side);
}

function forcedPassAt(index) {
  const next = state.plies[index + 1];
  return next !== undefined && next.move === "pass";
}

async function goTo(index) {
  const generation = ++state.generation;
  cancelSearches();
  state.cursor = index;
  state.analysis = null;
  const ply = current();
  state.info = ply.info || null;
  try {
    const info = ply.info || (await api("/api/moves", { position: ply.position }));
    ply.info = info;
    if (generation !== state.generation) return;
    state.info = info;
    if (info.must_pass) {
      await play("pass");
      return;
    }
    if (info.game_over) {
      // Empty squares go to the winner, as the solver counts them.
      const diff = info.black - info.white;
      const score = diff + Math.sign(diff) * info.empties;
      state.values.set(info.position, { black: score, discs: score, exact: true, depth: Infinity });
    }
    render();
    schedule(generation);
  } catch (error) {
    report(error);
  }
}

// Plays `move` from the current position; playing the move the redo list
// holds keeps the rest of that list.
function play(move) {
  const info = state.info;
  let position, flips;
  if (move === "pass") {
    position = info.pass_position;
    flips = [];
  } else {
    const child = info.children[move];
    if (!child) return Promise.resolve();
    position = child.position;
    flips = child.flips;
  }
  const next = state.plies[state.cursor + 1];
  if (!next || next.move !== move) {
    state.plies.length = state.cursor + 1;
    state.plies.push({ position, move, flips });
  }
  return goTo(state.cursor + 1);
}

function schedule(generation) {
  const info = state.info;
  if (info.game_over) return;
  if (!state.paused && !isHumanTurn()) {
    engineMove(generation);
  } else {
    fillGraph(generation);
  }
  if (state.showValues) analyze(generation);
}

function limits() {
  if ($("by-time").checked) return { time: clampNumber($("time"), 0.1, 30, 1) };
  return { depth: Math.round(clampNumber($("depth"), 1, 60, 6)) };
}

function clampNumber(input, low, high, fallback) {
  const value = Number(input.value);
  const ok = Number.isFinite(value) && input.value !== "";
  const clamped = ok ? Math.min(high, Math.max(low, value)) : fallback;
  if (String(clamped) !== input.value) input.value = String(clamped);
  return clamped;
}

async function engineMove(generation) {
  const info = state.info;
  try {
    const result = await search("/api/best", { position: info.position, ...limits() }, "move");
    if (!result || generation !== state.generation) return;
    remember(info.position, result.black_value, result.discs, result.exact, result.depth);
    state.lastSearch = result;
    if (result.best) await play(result.best);
  } catch (error) {
    if (generation === state.generation) report(error);
  }
}

async function analyze(generation) {
  const info = state.info;
  const depth = Math.round(clampNumber($("depth"), 1, 60, 6));
  try {
    const result = await search("/api/analyze", { position: info.position, depth }, "analyze");
    if (!result || generation !== state.generation) return;
    state.analysis = result;
    if (result.moves.length) {
      const best = result.moves[0];
      remember(info.position, best.black_value, best.discs, best.exact, depth - 1);
    }
    render();
  } catch (error) {
    if (generation === state.generation) report(error);
  }
}

// Keeps the deepest value of a position; an exact one beats any search.
function remember(position, black, discs, exact, depth) {
  const rank = exact ? Infinity : depth;
  const known = state.values.get(position);
  if (known && known.depth > rank) return;
  const sign = sideOf(position) === "black" ? 1 : -1;
  state.values.set(position, { black, discs: sign * discs, exact, depth: rank });
}

// One quick search at a time for the first position of the game so far
// that has no value yet, while the engine is not moving.
async function fillGraph(generation) {
  if (state.searches.size) return;
  const index = state.plies
    .slice(0, state.cursor + 1)
    .findIndex((ply, i) => !state.values.has(ply.position) && !forcedPassAt(i));
  if (index < 0) return;
  const position = state.plies[index].position;
  try {
    const result = await search("/api/best", { position, depth: GRAPH_DEPTH }, "graph");
    if (!result || generation !== state.generation) return;
    remember(position, result.black_value, result.discs, result.exact, GRAPH_DEPTH);
    renderGraph();
    fillGraph(generation);
  } catch (error) {
    if (generation === state.generation) report(error);
  }
}

// --- actions --------------------------------------------------------------

function onSquare(name) {
  const info = state.info;
  if (!info || info.game_over || !info.children[name]) return;
  if (!isHumanTurn() && !state.paused) return;
  if ($("players").value !== "none") state.paused = false;
  play(name);
}

function newGame(start = START, plies = []) {
  state.plies = [{ position: start, move: null, flips: [] }, ...plies];
  state.values.clear();
  state.lastSearch = null;
  goTo(state.plies.length - 1);
}

// Back to the last position where a human moves (against the engine), past
// forced passes.
function undo() {
  if (state.cursor === 0) return;
  let index = state.cursor - 1;
  const sides = humans();
  while (index > 0 && (forcedPassAt(index) ||
         (sides.length === 1 && sideOf(state.plies[index].position) !== sides[0]))) index--;
  if (sides.length === 0) state.paused = true;
  goTo(index);
}

function redo() {
  let index = state.cursor + 1;
  if (index >= state.plies.length) return;
  const sides = humans();
  while (index < state.plies.length - 1 && (forcedPassAt(index) ||
         (sides.length === 1 && sideOf(state.plies[index].position) !== sides[0]))) index++;
  goTo(index);
}

function stop() {
  cancelSearches(["move"]);
  state.paused = true;
  render();
}

function engineNow() {
  const info = state.info;
  if (!info || info.game_over) return;
  state.paused = false;
  cancelSearches(["move"]);
  engineMove(state.generation);
}

async function setUp() {
  const text = $("setup-text").value.trim();
  const squashed = text.replace(/\s+/g, "");
  const params = {};
  if (/^start$/i.test(squashed)) {
    params.position = START;
  } else if (/^[XxOo*.\-]{64}[XxOo*BbWw]/.test(squashed)) {
    params.position = squashed.slice(0, 65);
    params.moves = squashed.slice(65);
  } else {
    params.moves = text;
  }
  try {
    const game = await api("/api/game", params);
    state.paused = true;
    newGame(game.start, game.plies);
  } catch (error) {
    report(error);
  }
}

function recordText() {
  const moves = state.plies.slice(1, state.cursor + 1).map((p) => p.move).filter((m) => m !== "pass");
  const start = state.plies[0].position;
  return (start === START ? "" : start + " ") + moves.join(" ");
}

async function copyRecord() {
  const text = recordText();
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = $("setup-text");
    area.value = text;
    area.select();
    document.execCommand("copy");
  }
}

// --- drawing --------------------------------------------------------------

function el(name, attrs, parent) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, value);
  if (parent) parent.appendChild(node);
  return node;
}

function buildBoard() {
  const board = $("board");
  el("rect", { class: "frame", x: 0, y: 0, width: 440, height: 440, rx: 6 }, board);
  for (let i = 0; i < 8; i++) {
    const mid = MARGIN + CELL * i + CELL / 2;
    el("text", { class: "coord", x: mid, y: MARGIN / 2 }, board).textContent = COLS[i];
    el("text", { class: "coord", x: mid, y: 440 - MARGIN / 2 }, board).textContent = COLS[i];
    el("text", { class: "coord", x: MARGIN / 2, y: mid }, board).textContent = String(i + 1);
    el("text", { class: "coord", x: 440 - MARGIN / 2, y: mid }, board).textContent = String(i + 1);
  }
  for (let row = 0; row < 8; row++) {
    for (let col = 0; col < 8; col++) {
      const name = COLS[col] + (row + 1);
      const cell = el("g", { class: "cell", id: "sq-" + name, "data-square": name, role: "gridcell",
                             transform: `translate(${MARGIN + col * CELL},${MARGIN + row * CELL})` }, board);
      el("rect", { class: "square", width: CELL, height: CELL }, cell);
      cell.addEventListener("click", () => onSquare(name));
    }
  }
}

// Heuristic values on the disc scale, as the command line prints them.
function signed(number, digits) {
  const text = number.toFixed(digits);
  return text.startsWith("-") && Number(text) !== 0 ? text : "+" + text.replace("-", "");
}

function formatValue(move) {
  if (move.exact) return move.discs === 0 ? "0" : signed(move.discs, 0);
  return signed(move.discs, 1);
}

function render() {
  const ply = current();
  const info = state.info;
  const cells = ply.position.replace(/\s+/g, "");
  const flipped = new Set(ply.flips);
  const legal = new Set(info ? info.moves : []);
  const values = new Map();
  if (state.analysis && state.analysis.position === ply.position) {
    const top = state.analysis.moves.length ? state.analysis.moves[0].value : null;
    for (const move of state.analysis.moves) values.set(move.move, { ...move, best: move.value === top });
  }
  for (let i = 0; i < 64; i++) {
    const name = COLS[i % 8] + (Math.floor(i / 8) + 1);
    const cell = $("sq-" + name);
    while (cell.childNodes.length > 1) cell.removeChild(cell.lastChild);
    const disc = { X: "black", O: "white" }[cells[i]] || "empty";
    cell.dataset.state = disc;
    cell.dataset.legal = legal.has(name) ? "1" : "0";
    if (disc !== "empty") {
      el("circle", { class: "disc " + disc, cx: 25, cy: 25, r: 20 }, cell);
      if (flipped.has(name)) el("circle", { class: "flipped", cx: 25, cy: 25, r: 22 }, cell);
      if (name === ply.move) el("circle", { class: "last", cx: 25, cy: 25, r: 4 }, cell);
    } else if (legal.has(name)) {
      const value = values.get(name);
      if (value) {
        const text = el("text", { class: "value" + (value.best ? " best" : "") + (value.exact ? " exact" : ""),
                                  x: 25, y: 25, "data-value": String(value.value) }, cell);
        text.textContent = formatValue(value);
      } else {
        el("circle", { class: "legal-mark", cx: 25, cy: 25, r: 6 }, cell);
      }
    }
  }
  const board = $("board");
  board.dataset.position = ply.position;
  board.dataset.cursor = String(state.cursor);

  $("count-black").textContent = String(cells.slice(0, 64).split("X").length - 1);
  $("count-white").textContent = String(cells.slice(0, 64).split("O").length - 1);
  $("status").textContent = statusText();
  renderEngineInfo();
  $("record").textContent = recordText();
  $("position-text").value = ply.position;
  $("undo").disabled = state.cursor === 0;
  $("redo").disabled = state.cursor >= state.plies.length - 1;
  document.body.dataset.state = !info ? "loading" : info.game_over ? "over"
    : [...state.searches].some((s) => s.kind === "move") ? "thinking" : "ready";
  document.body.dataset.analysis = state.analysis ? "ready"
    : state.showValues && info && !info.game_over ? "pending" : "off";
  renderGraph();
}

function statusText() {
  const info = state.info;
  if (!info) return document.body.dataset.error ? "No answer from the server." : "Loading…";
  if (info.game_over) {
    const r = info.result;
    const outcome = r.winner === "draw" ? "a draw" : `${r.winner === "black" ? "Black" : "White"} wins by ${r.margin}`;
    return `Game over: Black ${r.black}, White ${r.white}, ${outcome}.`;
  }
  const side = info.side === "black" ? "Black" : "White";
  const passed = current().move === "pass" ? ` (${side === "Black" ? "White" : "Black"} had to pass)` : "";
  if (isHumanTurn()) return `${side} to move${passed}.`;
  if (state.paused) return `${side} to move${passed}. Engine stopped: press Engine move to continue.`;
  return `${side} to move${passed}: the engine is thinking.`;
}

function describe(result) {
  if (result.exact) {
    const discs = Math.round(result.discs);
    return discs > 0 ? `win by ${discs}` : discs < 0 ? `loss by ${-discs}` : "draw";
  }
  return signed(result.discs, 2);
}

function renderEngineInfo() {
  const line = $("engine-info");
  const result = state.lastSearch;
  if (!result) {
    line.textContent = "";
    return;
  }
  const side = result.side === "black" ? "Black" : "White";
  line.textContent = `${side} played ${result.best}: ${describe(result)} for ${side} ` +
    `(depth ${result.depth}, ${result.seconds.toFixed(2)} s${result.stopped ? ", cut at the time limit" : ""})`;
  line.dataset.move = result.best;
  line.dataset.depth = String(result.depth);
  line.dataset.position = result.position;
}

function renderGraph() {
  const graph = $("graph");
  graph.replaceChildren();
  const width = 320, height = 120, left = 26, right = 6, mid = height / 2;
  const points = state.plies.map((ply) => state.values.get(ply.position));
  const known = points.filter(Boolean).map((v) => Math.abs(v.discs));
  const span = Math.max(4, ...known);
  const steps = Math.max(state.plies.length - 1, 10);
  const x = (i) => left + ((width - left - right) * i) / steps;
  const y = (v) => mid - ((mid - 8) * Math.max(-span, Math.min(span, v))) / span;
  el("line", { class: "axis", x1: left, y1: mid, x2: width - right, y2: mid }, graph);
  el("text", { class: "graph-label", x: 2, y: 11 }, graph).textContent = "+" + Math.round(span);
  el("text", { class: "graph-label", x: 2, y: height - 3 }, graph).textContent = "-" + Math.round(span);
  el("line", { class: "cursor-line", x1: x(state.cursor), y1: 2, x2: x(state.cursor), y2: height - 2 }, graph);
  const coords = [];
  points.forEach((v, i) => {
    if (!v) return;
    coords.push(`${x(i).toFixed(1)},${y(v.discs).toFixed(1)}`);
    el("circle", { class: "point", cx: x(i), cy: y(v.discs), r: 1.8, "data-ply": i,
                   "data-discs": String(v.discs) }, graph);
  });
  if (coords.length > 1) el("polyline", { class: "curve", points: coords.join(" ") }, graph);
}

let thinkingTimer = null;

function startThinking() {
  state.searchStarted = performance.now();
  $("thinking").hidden = false;
  $("stop").disabled = false;
  document.body.dataset.state = "thinking";
  const tick = () => {
    const seconds = (performance.now() - state.searchStarted) / 1000;
    $("thinking-text").textContent = `Thinking… ${seconds.toFixed(1)} s`;
  };
  tick();
  clearInterval(thinkingTimer);
  thinkingTimer = setInterval(tick, 100);
}

function stopThinking() {
  if ([...state.searches].some((s) => s.kind === "move")) return;
  clearInterval(thinkingTimer);
  $("thinking").hidden = true;
  $("stop").disabled = true;
  if (document.body.dataset.state === "thinking") document.body.dataset.state = "ready";
}

// --- start ----------------------------------------------------------------

function main() {
  buildBoard();
  $("new").addEventListener("click", () => { state.paused = false; newGame(); });
  $("undo").addEventListener("click", undo);
  $("redo").addEventListener("click", redo);
  $("stop").addEventListener("click", stop);
  $("go").addEventListener("click", engineNow);
  $("copy").addEventListener("click", copyRecord);
  $("setup").addEventListener("click", setUp);
  $("players").addEventListener("change", () => { state.paused = false; goTo(state.cursor); });
  $("analyze").addEventListener("click", () => {
    state.showValues = !state.showValues;
    $("analyze").setAttribute("aria-pressed", String(state.showValues));
    if (state.showValues && state.info && !state.info.game_over) analyze(state.generation);
    else { cancelSearches(["analyze"]); state.analysis = null; render(); }
  });
  newGame();
}

main();

// The board and the evaluation graph, drawn in SVG from the game's state.

import { BOARD_SIZE, CELL, COLS, GRAPH, MARGIN, MARKS, SIDE, SVG_NS } from "./constants.js";

function el(name, attrs, parent) {
  const node = document.createElementNS(SVG_NS, name);
  for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, value);
  if (parent) parent.appendChild(node);
  return node;
}

const squareName = (col, row) => COLS[col] + (row + 1);

// The frame, the coordinates and one group per square, in a row group per
// row (a grid for assistive technology). Squares are reached with the
// keyboard too: one of them takes the Tab, the arrow keys move between
// them, Enter or Space plays there.
export function buildBoard(board, onSquare) {
  board.setAttribute("viewBox", `0 0 ${BOARD_SIZE} ${BOARD_SIZE}`);
  el("rect", { class: "frame", x: 0, y: 0, width: BOARD_SIZE, height: BOARD_SIZE, rx: 6 }, board);
  const near = MARGIN / 2, far = BOARD_SIZE - MARGIN / 2;
  for (let i = 0; i < SIDE; i++) {
    const mid = MARGIN + CELL * i + CELL / 2;
    el("text", { class: "coord", x: mid, y: near }, board).textContent = COLS[i];
    el("text", { class: "coord", x: mid, y: far }, board).textContent = COLS[i];
    el("text", { class: "coord", x: near, y: mid }, board).textContent = String(i + 1);
    el("text", { class: "coord", x: far, y: mid }, board).textContent = String(i + 1);
  }
  for (let row = 0; row < SIDE; row++) {
    const line = el("g", { role: "row", "aria-label": `row ${row + 1}` }, board);
    for (let col = 0; col < SIDE; col++) {
      const name = squareName(col, row);
      const cell = el("g", {
        class: "cell", id: "sq-" + name, "data-square": name, role: "gridcell",
        "aria-label": name, tabindex: name === "d3" ? "0" : "-1",
        transform: `translate(${MARGIN + col * CELL},${MARGIN + row * CELL})`,
      }, line);
      el("rect", { class: "square", width: CELL, height: CELL }, cell);
      cell.addEventListener("click", () => onSquare(name));
      cell.addEventListener("keydown", (event) => onKey(event, col, row, onSquare));
    }
  }
}

const STEPS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

function onKey(event, col, row, onSquare) {
  if (event.key === "Enter" || event.key === " ") {
    event.preventDefault();
    onSquare(squareName(col, row));
    return;
  }
  const step = STEPS[event.key];
  if (!step) return;
  event.preventDefault();
  const to = (v, d) => Math.min(SIDE - 1, Math.max(0, v + d));
  const next = document.getElementById("sq-" + squareName(to(col, step[0]), to(row, step[1])));
  event.currentTarget.setAttribute("tabindex", "-1");
  next.setAttribute("tabindex", "0");
  next.focus();
}

// Heuristic values on the disc scale, as the command line prints them.
export function signed(number, digits) {
  const text = number.toFixed(digits);
  return text.startsWith("-") && Number(text) !== 0 ? text : "+" + text.replace("-", "");
}

function formatValue(move) {
  if (move.exact) return move.discs === 0 ? "0" : signed(move.discs, 0);
  return signed(move.discs, 1);
}

function squareLabel(name, disc, legal, value) {
  if (disc !== "empty") return `${name}, ${disc} disc`;
  if (!legal) return `${name}, empty`;
  const shown = value ? `, value ${formatValue(value)} discs${value.exact ? " exact" : ""}` : "";
  return `${name}, empty, legal move${shown}`;
}

export function renderBoard(board, game) {
  const ply = game.current;
  const info = game.info;
  const cells = ply.position.replace(/\s+/g, "");
  const flipped = new Set(ply.flips);
  const legal = new Set(info ? info.moves : []);
  const values = new Map();
  const analysis = game.analysis;
  if (analysis && analysis.position === ply.position) {
    const top = analysis.moves.length ? analysis.moves[0].value : null;
    for (const move of analysis.moves) values.set(move.move, { ...move, best: move.value === top });
  }
  const { centre } = MARKS;
  for (let i = 0; i < SIDE * SIDE; i++) {
    const name = squareName(i % SIDE, Math.floor(i / SIDE));
    const cell = document.getElementById("sq-" + name);
    while (cell.childNodes.length > 1) cell.removeChild(cell.lastChild);
    const disc = { X: "black", O: "white" }[cells[i]] || "empty";
    cell.dataset.state = disc;
    cell.dataset.legal = legal.has(name) ? "1" : "0";
    cell.setAttribute("aria-label", squareLabel(name, disc, legal.has(name), values.get(name)));
    if (disc !== "empty") {
      el("circle", { class: "disc " + disc, cx: centre, cy: centre, r: MARKS.disc }, cell);
      if (flipped.has(name)) el("circle", { class: "flipped", cx: centre, cy: centre, r: MARKS.flipped }, cell);
      if (name === ply.move) el("circle", { class: "last", cx: centre, cy: centre, r: MARKS.last }, cell);
    } else if (legal.has(name)) {
      const value = values.get(name);
      if (value) {
        const kind = "value" + (value.best ? " best" : "") + (value.exact ? " exact" : "");
        const text = el("text", { class: kind, x: centre, y: centre, "data-value": String(value.value) }, cell);
        text.textContent = formatValue(value);
      } else {
        el("circle", { class: "legal-mark", cx: centre, cy: centre, r: MARKS.legal }, cell);
      }
    }
  }
  board.dataset.position = ply.position;
  board.dataset.cursor = String(game.cursor);
}

// Black's view of every valued position of the game, the cursor's ply marked.
export function renderGraph(graph, game) {
  const { width, height, left, right, inset } = GRAPH;
  graph.setAttribute("viewBox", `0 0 ${width} ${height}`);
  graph.replaceChildren();
  const mid = height / 2;
  const points = game.plies.map((ply) => game.values.get(ply.position));
  const known = points.filter(Boolean).map((v) => Math.abs(v.discs));
  const span = Math.max(GRAPH.minSpan, ...known);
  const steps = Math.max(game.plies.length - 1, GRAPH.minSteps);
  const x = (i) => left + ((width - left - right) * i) / steps;
  const y = (v) => mid - ((mid - inset) * Math.max(-span, Math.min(span, v))) / span;
  el("line", { class: "axis", x1: left, y1: mid, x2: width - right, y2: mid }, graph);
  // The span in discs; the legend names the unit.
  el("text", { class: "graph-label", x: 2, y: 11 }, graph).textContent = "+" + Math.round(span);
  el("text", { class: "graph-label", x: 2, y: height - 3 }, graph).textContent = "-" + Math.round(span);
  const cursor = x(game.cursor);
  el("line", { class: "cursor-line", x1: cursor, y1: 2, x2: cursor, y2: height - 2 }, graph);
  const coords = [];
  points.forEach((v, i) => {
    if (!v) return;
    coords.push(`${x(i).toFixed(1)},${y(v.discs).toFixed(1)}`);
    el("circle", { class: "point", cx: x(i), cy: y(v.discs), r: GRAPH.point, "data-ply": i,
                   "data-discs": String(v.discs) }, graph);
  });
  if (coords.length > 1) el("polyline", { class: "curve", points: coords.join(" ") }, graph);
}

// The panel: the players, the engine's limits, the buttons, and the lines
// that say what is going on. Reads the game and calls its methods; the
// limits of the inputs come from the server.

import { DEFAULTS, TIME_STEP } from "./constants.js";
import { renderBoard, renderGraph, signed } from "./board.js";

const $ = (id) => document.getElementById(id);

const HUMANS = { black: ["black"], white: ["white"], both: ["black", "white"], none: [] };

function clampNumber(input, low, high, fallback) {
  const value = Number(input.value);
  const ok = Number.isFinite(value) && input.value !== "";
  const clamped = ok ? Math.min(high, Math.max(low, value)) : fallback;
  if (String(clamped) !== input.value) input.value = String(clamped);
  return clamped;
}

export class Controls {
  // limits: /api/limits, or null when the server did not answer.
  constructor(limits) {
    const depth = limits ? limits.depth : { min: 1, max: Infinity };
    const time = limits ? limits.time : { above: 0, max: Infinity };
    const level = limits && limits.level ? limits.level : { min: 1, max: Infinity };
    this.depthRange = [depth.min, depth.max];
    this.timeRange = [time.above + TIME_STEP, time.max];
    this.levelRange = [level.min, level.max];
    for (const [id, [low, high], value, step] of [
      ["depth", this.depthRange, DEFAULTS.depth, 1],
      ["time", this.timeRange, DEFAULTS.time, TIME_STEP],
      ["level", this.levelRange, DEFAULTS.level, 1],
    ]) {
      const input = $(id);
      input.min = String(low);
      if (Number.isFinite(high)) input.max = String(high);
      input.step = String(step);
      input.value = String(value);
    }
    this.thinkingTimer = null;
  }

  // --- what the game asks of the panel

  humans() {
    return HUMANS[$("players").value];
  }

  depth() {
    return Math.round(clampNumber($("depth"), ...this.depthRange, DEFAULTS.depth));
  }

  limits() {
    if ($("by-time").checked) return { time: clampNumber($("time"), ...this.timeRange, DEFAULTS.time) };
    if ($("by-level").checked) {
      return { level: Math.round(clampNumber($("level"), ...this.levelRange, DEFAULTS.level)) };
    }
    return { depth: this.depth() };
  }

  // --- wiring

  connect(game) {
    this.game = game;
    $("new").addEventListener("click", () => { game.resume(); game.newGame(); });
    $("undo").addEventListener("click", () => game.undo());
    $("redo").addEventListener("click", () => game.redo());
    $("stop").addEventListener("click", () => game.stop());
    $("go").addEventListener("click", () => game.engineNow());
    $("copy").addEventListener("click", () => this.copyRecord());
    $("setup").addEventListener("click", () => game.setUp($("setup-text").value.trim()));
    $("players").addEventListener("change", () => game.playersChanged());
    $("analyze").addEventListener("click", () => {
      $("analyze").setAttribute("aria-pressed", String(game.toggleValues()));
    });
  }

  async copyRecord() {
    const text = this.game.recordText();
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      const area = $("setup-text");
      area.value = text;
      area.select();
      document.execCommand("copy");
    }
  }

  // --- drawing

  render() {
    const game = this.game;
    const info = game.info;
    const ply = game.current;
    renderBoard($("board"), game);
    const cells = ply.position.replace(/\s+/g, "").slice(0, 64);
    $("count-black").textContent = String(cells.split("X").length - 1);
    $("count-white").textContent = String(cells.split("O").length - 1);
    $("status").textContent = this.statusText();
    $("passes").textContent = this.passesText();
    this.renderEngineInfo();
    $("record").textContent = game.recordText();
    $("position-text").value = ply.position;
    $("undo").disabled = game.cursor === 0;
    $("redo").disabled = game.cursor >= game.plies.length - 1;
    document.body.dataset.state = !info ? "loading" : info.game_over ? "over"
      : game.engineThinking ? "thinking" : "ready";
    document.body.dataset.analysis = game.analysis ? "ready"
      : game.showValues && info && !info.game_over ? "pending" : "off";
    this.renderGraph();
  }

  renderGraph() {
    renderGraph($("graph"), this.game);
  }

  showError(message) {
    const box = $("error");
    box.hidden = !message;
    box.textContent = message || "";
    if (message) document.body.dataset.error = "1";
    else delete document.body.dataset.error;
  }

  thinking(on) {
    clearInterval(this.thinkingTimer);
    if (on) {
      const started = performance.now();
      $("thinking").hidden = false;
      $("stop").disabled = false;
      document.body.dataset.state = "thinking";
      $("status").textContent = this.statusText();
      const tick = () => {
        const seconds = (performance.now() - started) / 1000;
        $("thinking-text").textContent = `Thinking… ${seconds.toFixed(1)} s`;
      };
      tick();
      this.thinkingTimer = setInterval(tick, 100);
      return;
    }
    $("thinking").hidden = true;
    $("stop").disabled = true;
    if (document.body.dataset.state === "thinking") document.body.dataset.state = "ready";
    if (this.game) $("status").textContent = this.statusText();
  }

  statusText() {
    const game = this.game;
    const info = game.info;
    if (!info) return document.body.dataset.error ? "No answer from the server." : "Loading…";
    if (info.game_over) {
      // The exact result, empty squares to the winner, as the graph and the
      // solver count it.
      const r = info.result;
      const outcome = r.winner === "draw" ? "a draw" : `${r.winner === "black" ? "Black" : "White"} wins by ${r.margin} discs`;
      const empty = info.empties && r.winner !== "draw" ? `, the ${info.empties} empty squares to the winner` : "";
      return `Game over: Black ${r.black}, White ${r.white}, ${outcome}${empty}.`;
    }
    const side = info.side === "black" ? "Black" : "White";
    const passed = game.current.move === "pass" ? ` (${side === "Black" ? "White" : "Black"} had to pass)` : "";
    if (game.isHumanTurn()) return `${side} to move${passed}.`;
    if (game.engineThinking) return `${side} to move${passed}: the engine is thinking.`;
    if (game.paused) return `${side} to move${passed}. Engine stopped: press Engine move to continue.`;
    return `${side} to move${passed}: the engine is thinking.`;
  }

  // A lasting line for every forced pass of the game so far.
  passesText() {
    const passes = this.game.passes();
    if (!passes.length) return "";
    const each = passes.map((p) => `${p.side === "black" ? "Black" : "White"} at ply ${p.ply}`);
    return `Forced passes (no legal move): ${each.join(", ")}.`;
  }

  renderEngineInfo() {
    const line = $("engine-info");
    const result = this.game.lastSearch;
    // A finished game has one result, the status line's.
    const over = this.game.info && this.game.info.game_over;
    if (!result || over) {
      line.textContent = "";
      return;
    }
    const side = result.side === "black" ? "Black" : "White";
    const depth = result.exact ? "solved to the end" : `depth ${result.depth} plies`;
    line.textContent = `${side} played ${result.best}: ${describe(result)} for ${side} ` +
      `(${depth}, ${result.seconds.toFixed(2)} s${result.stopped ? ", cut at the time limit" : ""})`;
    line.dataset.move = result.best;
    line.dataset.depth = String(result.depth);
    line.dataset.position = result.position;
  }
}

function describe(result) {
  if (result.exact) {
    const discs = Math.round(result.discs);
    return discs > 0 ? `win by ${discs} discs` : discs < 0 ? `loss by ${-discs} discs` : "draw";
  }
  return `${signed(result.discs, 2)} discs`;
}

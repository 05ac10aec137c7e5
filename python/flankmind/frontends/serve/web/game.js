// The game and its searches: the one owner of the page's state. The view
// reads it through the getters and the controls change it through the
// methods; `ui` is told what to show (render, errors, the thinking line).

import { ServerError, cancelJob, request } from "./api.js";
import { GRAPH_DEPTH, START } from "./constants.js";

export const sideOf = (position) => (position.trim().slice(-1) === "X" ? "black" : "white");

export class Game {
  // ui: {render(), showError(message or null), thinking(on)}; settings:
  // {humans() -> sides played by people, limits() -> {depth} or {time},
  // depth() -> the depth of move values}.
  constructor(ui, settings) {
    this.ui = ui;
    this.settings = settings;
    // plies[0] is the start; plies[i] the position after the i-th move.
    this._plies = [{ position: START, move: null, flips: [] }];
    this._cursor = 0;
    this._info = null; // /api/moves for plies[cursor]
    this._paused = false; // engine moves wait for "Engine move"
    this._values = new Map(); // position -> {black, discs, exact, depth}
    this._analysis = null; // /api/analyze of the current position
    this._showValues = false;
    this._generation = 0; // bumped on every change; stale answers are dropped
    this._searches = new Set();
    this._lastSearch = null; // the engine's last move and its search
    this._requests = 0; // requests sent so far
    this._errorShown = 0; // how many had been sent when the error came
  }

  // --- what the view reads

  get plies() { return this._plies; }
  get cursor() { return this._cursor; }
  get current() { return this._plies[this._cursor]; }
  get info() { return this._info; }
  get paused() { return this._paused; }
  get values() { return this._values; }
  get analysis() { return this._analysis; }
  get showValues() { return this._showValues; }
  get lastSearch() { return this._lastSearch; }
  get engineThinking() { return [...this._searches].some((s) => s.kind === "move"); }

  isHumanTurn() {
    return Boolean(this._info) && this.settings.humans().includes(this._info.side);
  }

  // The moves so far, a forced pass written "--" (as the server reads it).
  recordText() {
    const moves = this._plies.slice(1, this._cursor + 1).map((p) => (p.move === "pass" ? "--" : p.move));
    const start = this._plies[0].position;
    return (start === START ? "" : start + " ") + moves.join(" ");
  }

  // Every forced pass so far: {ply, side} of the side that passed.
  passes() {
    const out = [];
    for (let i = 1; i <= this._cursor; i++) {
      if (this._plies[i].move === "pass") out.push({ ply: i, side: sideOf(this._plies[i - 1].position) });
    }
    return out;
  }

  // --- what the controls do

  onSquare(name) {
    const info = this._info;
    if (!info || info.game_over || !info.children[name]) return;
    if (!this.isHumanTurn() && !this._paused) return;
    if (this.settings.humans().length !== 0) this._paused = false;
    this._play(name);
  }

  newGame(start = START, plies = []) {
    this._plies = [{ position: start, move: null, flips: [] }, ...plies];
    this._values.clear();
    this._lastSearch = null;
    this._goTo(this._plies.length - 1);
  }

  // Back to the last position where a human moves (against the engine),
  // past forced passes. Where the engine moves there (before the human's
  // first move), it waits: it would only play its move again.
  undo() {
    if (this._cursor === 0) return;
    const sides = this.settings.humans();
    let index = this._cursor - 1;
    while (index > 0 && this._skipped(index, sides)) index--;
    if (sides.length === 0 || !sides.includes(sideOf(this._plies[index].position))) this._paused = true;
    this._goTo(index);
  }

  redo() {
    let index = this._cursor + 1;
    if (index >= this._plies.length) return;
    const sides = this.settings.humans();
    while (index < this._plies.length - 1 && this._skipped(index, sides)) index++;
    this._goTo(index);
  }

  stop() {
    this._cancelSearches(["move"]);
    this._paused = true;
    this.ui.render();
  }

  engineNow() {
    const info = this._info;
    if (!info || info.game_over) return;
    this._paused = false;
    this._cancelSearches(["move"]);
    this._engineMove(this._generation);
    this.ui.render(); // the status says it thinks, no longer that it stopped
  }

  resume() {
    this._paused = false;
  }

  // The players changed: the engine may now be to move.
  playersChanged() {
    this._paused = false;
    this._goTo(this._cursor);
  }

  toggleValues() {
    this._showValues = !this._showValues;
    if (this._showValues && this._info && !this._info.game_over) {
      this._analyze(this._generation);
    } else {
      this._cancelSearches(["analyze"]);
      this._analysis = null;
      this.ui.render();
    }
    return this._showValues;
  }

  async setUp(text) {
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
      const game = await this._request("/api/game", params);
      this._paused = true;
      this.newGame(game.start, game.plies);
    } catch (error) {
      this.report(error);
    }
  }

  report(error) {
    if (error && error.name === "AbortError") return;
    this._errorShown = this._requests;
    this.ui.showError(error instanceof ServerError ? error.message : `Something went wrong: ${error}`);
    this.ui.render();
  }

  // --- moving through the game

  _skipped(index, sides) {
    return this._forcedPassAt(index) ||
      (sides.length === 1 && sideOf(this._plies[index].position) !== sides[0]);
  }

  _forcedPassAt(index) {
    const next = this._plies[index + 1];
    return next !== undefined && next.move === "pass";
  }

  async _goTo(index) {
    const generation = ++this._generation;
    this._cancelSearches();
    this._cursor = index;
    this._analysis = null;
    const ply = this.current;
    this._info = ply.info || null;
    try {
      const info = ply.info || (await this._request("/api/moves", { position: ply.position }));
      ply.info = info;
      if (generation !== this._generation) return;
      this._info = info;
      if (info.must_pass) {
        await this._play("pass");
        return;
      }
      if (info.game_over) {
        // Empty squares go to the winner, as the solver counts them.
        const diff = info.black - info.white;
        const score = diff + Math.sign(diff) * info.empties;
        this._values.set(info.position, { black: score, discs: score, exact: true, depth: Infinity });
      }
      this.ui.render();
      this._schedule(generation);
    } catch (error) {
      this.report(error);
    }
  }

  // Plays `move` from the current position; playing the move the redo
  // list holds keeps the rest of that list.
  _play(move) {
    const info = this._info;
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
    const next = this._plies[this._cursor + 1];
    if (!next || next.move !== move) {
      this._plies.length = this._cursor + 1;
      this._plies.push({ position, move, flips });
    }
    return this._goTo(this._cursor + 1);
  }

  _schedule(generation) {
    if (this._info.game_over) return;
    if (!this._paused && !this.isHumanTurn()) {
      this._engineMove(generation);
    } else {
      this._fillGraph(generation);
    }
    if (this._showValues) this._analyze(generation);
  }

  // --- searches

  // An answer clears the error only if its request was sent after the
  // error was shown: a search started earlier says nothing about it.
  async _request(path, params, signal) {
    const sent = ++this._requests;
    const body = await request(path, params, signal);
    if (sent > this._errorShown) this.ui.showError(null);
    return body;
  }

  // A cancellable search: the fetch is aborted and the server told to kill
  // the worker at once.
  async _search(path, params, kind) {
    const job = kind + "-" + Math.random().toString(36).slice(2) + Date.now().toString(36);
    const entry = { job, kind, controller: new AbortController() };
    this._searches.add(entry);
    if (kind === "move") this.ui.thinking(true);
    try {
      return await this._request(path, { ...params, job }, entry.controller.signal);
    } catch (error) {
      if (error.name === "AbortError" || error.status === 409) return null;
      throw error;
    } finally {
      this._searches.delete(entry);
      if (kind === "move" && !this.engineThinking) this.ui.thinking(false);
    }
  }

  _cancelSearches(kinds) {
    for (const entry of [...this._searches]) {
      if (kinds && !kinds.includes(entry.kind)) continue;
      entry.controller.abort();
      this._searches.delete(entry);
      cancelJob(entry.job);
      if (entry.kind === "move" && !this.engineThinking) this.ui.thinking(false);
    }
  }

  async _engineMove(generation) {
    const info = this._info;
    try {
      const params = { position: info.position, ...this.settings.limits() };
      const result = await this._search("/api/best", params, "move");
      if (!result || generation !== this._generation) return;
      this._remember(info.position, result.black_value, result.discs, result.exact, result.depth);
      this._lastSearch = result;
      if (result.best) await this._play(result.best);
    } catch (error) {
      if (generation === this._generation) this.report(error);
    }
  }

  async _analyze(generation) {
    const info = this._info;
    const depth = this.settings.depth();
    try {
      const result = await this._search("/api/analyze", { position: info.position, depth }, "analyze");
      if (!result || generation !== this._generation) return;
      this._analysis = result;
      if (result.moves.length) {
        const best = result.moves[0];
        this._remember(info.position, best.black_value, best.discs, best.exact, depth - 1);
      }
      this.ui.render();
    } catch (error) {
      if (generation === this._generation) this.report(error);
    }
  }

  // Keeps the deepest value of a position; an exact one beats any search.
  _remember(position, black, discs, exact, depth) {
    const rank = exact ? Infinity : depth;
    const known = this._values.get(position);
    if (known && known.depth > rank) return;
    const sign = sideOf(position) === "black" ? 1 : -1;
    this._values.set(position, { black, discs: sign * discs, exact, depth: rank });
  }

  // One quick search at a time for the first position of the game so far
  // that has no value yet, while the engine is not moving.
  async _fillGraph(generation) {
    if (this._searches.size) return;
    const index = this._plies
      .slice(0, this._cursor + 1)
      .findIndex((ply, i) => !this._values.has(ply.position) && !this._forcedPassAt(i));
    if (index < 0) return;
    const position = this._plies[index].position;
    try {
      const result = await this._search("/api/best", { position, depth: GRAPH_DEPTH }, "graph");
      if (!result || generation !== this._generation) return;
      this._remember(position, result.black_value, result.discs, result.exact, GRAPH_DEPTH);
      this.ui.renderGraph();
      this._fillGraph(generation);
    } catch (error) {
      if (generation === this._generation) this.report(error);
    }
  }
}

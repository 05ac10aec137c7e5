// The Flankmind page: the game lives here (game.js), the rules and the
// engine on the server (api.js); board.js draws, controls.js is the panel.

import { fetchLimits } from "./api.js";
import { buildBoard } from "./board.js";
import { BOARD_SIZE } from "./constants.js";
import { Controls } from "./controls.js";
import { Game } from "./game.js";

async function main() {
  // The board's column is as wide as the board is drawn.
  document.documentElement.style.setProperty("--board-size", `${BOARD_SIZE}px`);
  let limits = null, failure = null;
  try {
    limits = await fetchLimits();
  } catch (error) {
    failure = error;
  }
  const controls = new Controls(limits);
  const game = new Game(controls, controls);
  controls.connect(game);
  buildBoard(document.getElementById("board"), (name) => game.onSquare(name));
  if (failure) game.report(failure);
  game.newGame();
}

main();

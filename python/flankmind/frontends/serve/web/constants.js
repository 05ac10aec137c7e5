// Sizes and fixed values of the page; every drawn size derives from these.

export const START = "---------------------------OX------XO--------------------------- X";
export const COLS = "abcdefgh";
export const SIDE = 8; // squares along an edge

// The board's SVG: squares of CELL user units inside a MARGIN for the
// coordinates.
export const CELL = 50;
export const MARGIN = 20;
export const BOARD_SIZE = 2 * MARGIN + SIDE * CELL;

// Marks inside a square, as fractions of it.
export const MARKS = {
  centre: CELL / 2,
  disc: CELL * 0.4,
  flipped: CELL * 0.44,
  last: CELL * 0.08,
  legal: CELL * 0.12,
};

export const GRAPH = {
  width: 320,
  height: 120,
  left: 26, // room for the labels
  right: 6,
  inset: 8, // the curve stays this far from the top and bottom
  minSpan: 4, // discs shown above and below the axis at least
  minSteps: 10, // plies along the axis at least
  point: 1.8,
};

// Graph points come from quick searches; the engine's own searches, when
// deeper, replace them.
export const GRAPH_DEPTH = 8;

// The engine inputs' first values and the time input's step; their ranges
// come from the server (/api/limits).
export const DEFAULTS = { depth: 6, time: 1, level: 10 };
export const TIME_STEP = 0.1;

export const SVG_NS = "http://www.w3.org/2000/svg";

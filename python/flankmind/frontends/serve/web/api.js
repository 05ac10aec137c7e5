// The server's JSON API. Every request carries the whole position, so the
// server keeps no game and several tabs never interfere.

export class ServerError extends Error {}

export async function request(path, params, signal) {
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
  return body;
}

// Tells the server to kill a search's worker at once (it would also notice
// the closed connection).
export function cancelJob(job) {
  fetch("/api/cancel?" + new URLSearchParams({ job })).catch(() => {});
}

// What the server accepts: {depth: {min, max}, time: {above, max}, solve_at,
// level: {min, max}, engines}.
export function fetchLimits() {
  return request("/api/limits", {});
}

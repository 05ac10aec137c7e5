"""The page of `flankmind serve` in headless Chromium, checked against the package's rules."""

import os
from pathlib import Path

import pytest
from serving import Server, start_browser

import _flankmind
from flankmind import Position, best_moves, rank_moves, solve, square_name
from flankmind.engine.limits import SOLVE_AT

START = Position.start()
# Black to move; after e1 White has no move and must pass.
BLOCKS_WHITE = Position.parse("---O-O-O---OOOO--O-OXO-X--OOOOXX---OOOXX---O-XXX---OOOXX---OO-XX X")

BOARD = """
return {
  position: document.getElementById('board').dataset.position,
  cells: [...document.querySelectorAll('#board .cell')].map(
    c => [c.dataset.square, c.dataset.state, c.dataset.legal === '1']),
  black: document.getElementById('count-black').textContent,
  white: document.getElementById('count-white').textContent,
  record: document.getElementById('record').textContent,
  status: document.getElementById('status').textContent,
  state: document.body.dataset.state,
  error: document.getElementById('error').hidden ? null : document.getElementById('error').textContent,
};
"""


@pytest.fixture(scope="module")
def server():
    running = Server("--workers", "2")
    yield running
    running.kill()


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    driver = start_browser(tmp_path_factory.mktemp("chromium"))
    driver.set_script_timeout(30)
    yield driver
    driver.quit()


class Page:
    def __init__(self, driver, url):
        from selenium.webdriver.support.ui import WebDriverWait

        self.driver = driver
        self.waiter = WebDriverWait
        driver.get(url)
        self.wait_for(lambda: self.read()["state"] in ("ready", "thinking", "over"))

    def wait_for(self, condition, timeout=30):
        from selenium.common.exceptions import TimeoutException

        try:
            self.waiter(self.driver, timeout, 0.02).until(lambda d: condition())
        except TimeoutException:
            raise AssertionError(
                f"the page did not get there in {timeout} s: {self.read()}"
            ) from None

    def read(self):
        return self.driver.execute_script(BOARD)

    def click(self, element_id):
        self.driver.find_element("id", element_id).click()

    def click_square(self, name):
        self.driver.find_element("id", "sq-" + name).click()

    def set_value(self, element_id, value):
        # Sets a form field and tells the page, as a user's edit would.
        self.driver.execute_script(
            "const e = document.getElementById(arguments[0]); e.value = arguments[1];"
            "e.dispatchEvent(new Event('change'));",
            element_id,
            value,
        )

    def choose(self, players=None, depth=None):
        if depth is not None:
            self.set_value("depth", str(depth))
        if players is not None:
            self.set_value("players", players)

    def wait_position(self, position, timeout=30):
        self.wait_for(lambda: self.read()["position"] == str(position), timeout)
        return self.read()

    def wait_human_turn(self, timeout=30):
        self.wait_for(
            lambda: (
                self.read()["state"] in ("ready", "over")
                and "thinking" not in self.read()["status"]
            ),
            timeout,
        )
        return self.read()


@pytest.fixture
def page(server, browser):
    return Page(browser, server.url)


def assert_shows(shown, position, record):
    """The board, the legal-move marks, the counts and the record show `position`."""
    assert shown["position"] == str(position)
    legal = {square_name(s) for s in position.legal_moves()}
    glyph = {0: "empty", 1: "black", 2: "white"}
    expected = [
        [square_name((c, r)), glyph[position.board[r][c]], square_name((c, r)) in legal]
        for r in range(8)
        for c in range(8)
    ]
    assert shown["cells"] == expected
    assert (int(shown["black"]), int(shown["white"])) == position.score()
    assert shown["record"] == " ".join(record)
    assert shown["error"] is None


def test_the_start_position_is_drawn_with_its_legal_moves(page):
    shown = page.read()
    assert_shows(shown, START, [])
    assert shown["status"].startswith("Black to move")
    labels = page.driver.execute_script(
        "return [...document.querySelectorAll('#board .coord')].map(t => t.textContent)"
    )
    assert sorted(set(labels)) == sorted("abcdefgh12345678")


def test_a_click_plays_and_the_engine_answers(page):
    page.choose(players="black", depth=4)
    page.click_square("a1")  # not legal: nothing happens
    page.click_square("f5")
    after_human = START.play("f5")
    page.wait_for(lambda: page.read()["position"] != str(START))
    reply = best_moves(after_human, 4).best
    after_engine = after_human.play(reply)
    shown = page.wait_position(after_engine)
    page.wait_human_turn()
    assert_shows(page.read(), after_engine, ["f5", reply])
    # The last move carries a marker, and the discs it flipped are ringed.
    flipped = page.driver.execute_script(
        "return [...document.querySelectorAll('#board .cell')]"
        ".filter(c => c.querySelector('.flipped')).map(c => c.dataset.square)"
    )
    assert sorted(flipped) == sorted(
        square_name(s) for s in after_human.flips((ord(reply[0]) - 97, int(reply[1]) - 1))
    )
    assert page.driver.find_element("css selector", "#sq-" + reply + " .last")
    assert shown["status"] != ""


def test_the_engine_moves_within_a_time_per_move(page):
    page.driver.find_element("id", "by-time").click()
    page.set_value("time", "0.3")
    page.click("new")
    # Only now is the engine to move, so no earlier search can answer first.
    page.choose(players="white")
    page.wait_for(lambda: page.read()["position"] != str(START))
    page.wait_human_turn()
    info = page.driver.find_element("id", "engine-info")
    depth = int(info.get_attribute("data-depth"))
    move = info.get_attribute("data-move")
    # Whatever depth the time allowed, the move is that depth's best.
    assert depth >= 1 and move == best_moves(START, depth).best
    assert_shows(page.read(), START.play(move), [move])
    value = best_moves(START, depth).discs
    assert info.text.startswith(f"Black played {move}: {value:+.2f} discs for Black ")
    assert f"(depth {depth} plies, " in info.text


def test_undo_and_redo_step_over_the_engine_reply(page):
    page.choose(players="black", depth=3)
    page.click_square("d3")
    first = START.play("d3")
    reply = best_moves(first, 3).best
    page.wait_position(first.play(reply))
    page.wait_human_turn()
    page.click("undo")
    assert_shows(page.wait_position(START), START, [])
    page.click("redo")
    assert_shows(page.wait_position(first.play(reply)), first.play(reply), ["d3", reply])


def test_two_people_take_turns(page):
    page.choose(players="both")
    moves = ["f5", "d6", "c3", "d3", "c4"]
    position = START
    for move in moves:
        page.click_square(move)
        position = position.play(move)
        page.wait_position(position)
    assert_shows(page.read(), position, moves)
    assert page.read()["status"] == "White to move."
    page.click("undo")
    page.wait_position(START.play("f5").play("d6").play("c3").play("d3"))


def test_a_forced_pass_is_played_for_the_blocked_side(page):
    page.choose(players="both")
    page.set_value("setup-text", str(BLOCKS_WHITE))
    page.click("setup")
    page.wait_position(BLOCKS_WHITE)
    page.click_square("e1")
    after = BLOCKS_WHITE.play("e1")
    assert after.must_pass()
    shown = page.wait_position(after.pass_turn())
    # The pass is in the record, and a notice of it lasts past the next move.
    assert_shows(shown, after.pass_turn(), [str(BLOCKS_WHITE), "e1", "--"])
    assert shown["status"] == "Black to move (White had to pass)."
    notice = "Forced passes (no legal move): White at ply 2."
    assert page.driver.find_element("id", "passes").text == notice
    reply = square_name(after.pass_turn().legal_moves()[0])
    page.click_square(reply)
    page.wait_position(after.pass_turn().play(reply))
    assert page.driver.find_element("id", "passes").text == notice
    assert page.read()["record"] == f"{BLOCKS_WHITE} e1 -- {reply}"
    page.click("undo")
    page.click("undo")
    page.wait_position(BLOCKS_WHITE)
    assert page.driver.find_element("id", "passes").text == ""


@pytest.mark.slow
def test_the_engine_plays_itself_to_the_end(page):
    page.choose(depth=2)
    page.choose(players="none")
    page.wait_for(lambda: page.read()["state"] == "over", timeout=120)
    shown = page.read()
    # Replay the record with the package's rules and the engine's choices.
    position = START
    for move in shown["record"].split():
        if move == "--":
            assert position.must_pass()
            position = position.pass_turn()
            continue
        # The endgame is solved exactly, the rest searched at the page's depth.
        if position.empties() <= SOLVE_AT:
            assert move in solve(position, all_best=True).best
        else:
            assert move == best_moves(position, 2).best
        position = position.play(move)
    assert position.is_game_over()
    assert_shows(shown, position, shown["record"].split())
    black, white = position.score()
    margin, empty = abs(position.final_score()), position.empties()
    winner = (
        "a draw"
        if black == white
        else f"{'Black' if black > white else 'White'} wins by {margin} discs"
    )
    rest = f", the {empty} empty squares to the winner" if empty and black != white else ""
    assert shown["status"] == f"Game over: Black {black}, White {white}, {winner}{rest}."
    # The graph ends on the final score, empty squares to the winner.
    last = page.driver.execute_script(
        "const p = [...document.querySelectorAll('#graph .point')].pop(); return Number(p.dataset.discs)"
    )
    diff = black - white
    assert last == diff + (diff > 0) * position.empties() - (diff < 0) * position.empties()


def test_move_values_match_the_engine(page):
    page.choose(players="both", depth=5)
    position = START
    for move in ("f5", "f6"):
        # A square is clickable once its position is shown with its moves.
        page.click_square(move)
        position = position.play(move)
        page.wait_position(position)
    page.click("analyze")
    page.wait_for(
        lambda: page.driver.execute_script("return document.body.dataset.analysis") == "ready"
    )
    shown = page.driver.execute_script(
        "return [...document.querySelectorAll('#board .value')].map(t => "
        "[t.parentNode.dataset.square, Number(t.dataset.value), t.classList.contains('best'), t.textContent])"
    )
    ranked = rank_moves(position, 5)
    assert sorted((s, v) for s, v, _, _ in shown) == sorted((r.move, r.value) for r in ranked)
    best = best_moves(position, 5)
    assert {s for s, _, is_best, _ in shown if is_best} == set(best.moves)
    # Written on the disc scale, as the command line prints values.
    discs = {r.move: r.discs for r in ranked}
    assert all(text == f"{discs[s]:+.1f}".replace("-0.0", "+0.0") for s, _, _, text in shown)
    page.click("analyze")
    page.wait_for(
        lambda: (
            not page.driver.execute_script(
                "return document.querySelectorAll('#board .value').length"
            )
        )
    )


def test_endgame_values_are_exact_scores(page):
    page.choose(players="both", depth=3)
    page.set_value("setup-text", str(BLOCKS_WHITE))
    page.click("setup")
    page.wait_position(BLOCKS_WHITE)
    assert BLOCKS_WHITE.empties() > SOLVE_AT
    page.click("analyze")
    # Play on to the solver's range; the values stay on.
    position = BLOCKS_WHITE
    while position.empties() > SOLVE_AT:
        page.wait_for(
            lambda: page.driver.execute_script("return document.body.dataset.analysis") == "ready"
        )
        move = square_name(position.legal_moves()[0])
        position = position.play(move)
        if position.must_pass():
            position = position.pass_turn()
        page.click_square(move)
        page.wait_position(position)
    page.wait_for(
        lambda: page.driver.execute_script("return document.body.dataset.analysis") == "ready"
    )
    shown = page.driver.execute_script(
        "return [...document.querySelectorAll('#board .value')].map(t => "
        "[t.parentNode.dataset.square, Number(t.dataset.value), t.classList.contains('exact'), t.textContent])"
    )
    solution = solve(position, all_moves=True)
    assert sorted((s, v) for s, v, _, _ in shown) == sorted(solution.moves.items())
    assert all(exact for _, _, exact, _ in shown)
    assert all(text == (f"{v:+d}" if v else "0") for _, v, _, text in shown)


def test_a_pasted_move_list_or_position_sets_up_the_board(page):
    page.choose(players="both")
    page.set_value("setup-text", "f5d6 C3 d3")
    page.click("setup")
    position = START.play("f5").play("d6").play("c3").play("d3")
    assert_shows(page.wait_position(position), position, ["f5", "d6", "c3", "d3"])

    custom = Position.parse("---------------------------OX------XXX-------------------------- O")
    page.set_value("setup-text", str(custom) + " f4")
    page.click("setup")
    after = custom.play("f4")
    shown = page.wait_position(after)
    assert shown["record"] == f"{custom} f4"
    assert page.driver.find_element("id", "position-text").get_attribute("value") == str(after)

    page.set_value("setup-text", "f5 f5")
    page.click("setup")
    page.wait_for(lambda: page.read()["error"] is not None)
    assert "f5 is not a legal move" in page.read()["error"]
    assert page.read()["position"] == str(after)


def test_stop_ends_a_long_search_and_the_engine_goes_on(page):
    page.choose(players="black", depth=30)
    page.click_square("f5")
    page.wait_for(lambda: page.read()["state"] == "thinking")
    assert page.driver.find_element("id", "thinking").is_displayed()
    page.click("stop")
    page.wait_for(lambda: page.read()["state"] == "ready", timeout=5)
    assert "Engine stopped" in page.read()["status"]
    page.set_value("depth", "3")
    page.click("go")
    after = START.play("f5")
    shown = page.wait_position(after.play(best_moves(after, 3).best), timeout=10)
    assert shown["error"] is None


def test_the_page_stays_usable_while_the_engine_thinks(page):
    page.choose(players="black", depth=30)
    page.click_square("f5")
    page.wait_for(lambda: page.read()["state"] == "thinking")
    # The values of White's moves come from the other worker meanwhile.
    page.set_value("depth", "3")
    page.click("analyze")
    page.wait_for(
        lambda: page.driver.execute_script("return document.body.dataset.analysis") == "ready"
    )
    assert page.read()["state"] == "thinking"
    after = START.play("f5")
    shown = page.driver.execute_script(
        "return [...document.querySelectorAll('#board .value')].map(t => t.parentNode.dataset.square)"
    )
    assert sorted(shown) == sorted(square_name(s) for s in after.legal_moves())
    # Undo takes the move back at once and drops the search.
    page.click("undo")
    assert_shows(page.wait_position(START, timeout=5), START, [])
    page.wait_for(lambda: page.read()["state"] == "ready", timeout=5)


def test_the_evaluation_graph_follows_the_game(page):
    page.choose(players="black", depth=3)
    page.click_square("f5")
    after = START.play("f5")
    final = after.play(best_moves(after, 3).best)
    page.wait_position(final)
    # Ply 1 (White to move) holds the engine's own value of its search.
    page.wait_for(
        lambda: (
            page.driver.execute_script("return document.querySelectorAll('#graph .point').length")
            == 3
        )
    )
    points = dict(
        page.driver.execute_script(
            "return [...document.querySelectorAll('#graph .point')].map(p => "
            "[Number(p.dataset.ply), Number(p.dataset.discs)])"
        )
    )
    # The graph shows Black's side of the disc value; White is to move here.
    assert points[1] == 0.0 - best_moves(after, 3).discs


def test_the_page_says_so_when_the_server_is_gone(browser):
    gone = Server("--workers", "1")
    try:
        page = Page(browser, gone.url)
        gone.kill()
        page.click("new")
        page.wait_for(lambda: page.read()["error"] is not None, timeout=10)
        assert "Cannot reach the Flankmind server" in page.read()["error"]
        assert page.driver.find_element("id", "error").is_displayed()
        shown = page.read()
        assert shown["status"] == "No answer from the server."
        assert [state for _, state, _ in shown["cells"]].count("empty") == 60, (
            "the board stays drawn"
        )
    finally:
        gone.kill()


def test_screenshot_mid_game(page):
    """Saves the page mid-game to the build folder (and where FLANKMIND_SCREENSHOT says)."""
    page.choose(players="black", depth=4)
    for _ in range(4):
        shown = page.wait_human_turn()
        position = Position.parse(shown["position"])
        page.click_square(square_name(position.legal_moves()[-1]))
        page.wait_for(lambda shown=position: page.read()["position"] != str(shown))
    page.wait_human_turn()
    page.click("analyze")
    page.wait_for(
        lambda: page.driver.execute_script("return document.body.dataset.analysis") == "ready"
    )
    png = page.driver.get_screenshot_as_png()
    assert png.startswith(b"\x89PNG")
    build = Path(_flankmind.__file__).resolve().parents[1]
    targets = [build / "screenshots" / "page.png"]
    if os.environ.get("FLANKMIND_SCREENSHOT"):
        targets.append(Path(os.environ["FLANKMIND_SCREENSHOT"]))
    for target in targets:
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(png)


def test_a_level_plays_its_depth(page):
    # Level 4: depth 4 (and the solver only from 12 empty squares).
    page.choose(players="black")
    page.click("by-level")
    page.set_value("level", "4")
    page.click_square("f5")
    after = START.play("f5")
    shown = page.wait_position(after.play(best_moves(after, 4).best), timeout=20)
    assert shown["error"] is None
    assert page.driver.execute_script("return document.getElementById('level').max") == "30"


# --- passes, results, undo, the keyboard ------------------------------------

# Black's c1 takes White's last disc: over with 61 empty squares.
WIPES_OUT = Position.parse("XO" + "-" * 62 + " X")


def test_a_game_that_ends_early_shows_one_result(page):
    page.choose(players="white", depth=3)
    page.set_value("setup-text", str(WIPES_OUT))
    page.click("setup")
    page.wait_position(WIPES_OUT)
    page.click("go")  # the engine, Black, plays its only move
    page.wait_for(lambda: page.read()["state"] == "over")
    shown = page.read()
    assert shown["status"] == (
        "Game over: Black 3, White 0, Black wins by 64 discs, the 61 empty squares to the winner."
    )
    last = page.driver.execute_script(
        "const p = [...document.querySelectorAll('#graph .point')].pop(); return Number(p.dataset.discs)"
    )
    assert last == 64
    # No heuristic value of the engine's last search beside the result.
    assert page.driver.find_element("id", "engine-info").text == ""


def test_undo_as_white_before_the_first_reply_waits_at_the_start(page):
    page.choose(players="white", depth=2)
    page.click("new")
    opening = best_moves(START, 2).best
    page.wait_position(START.play(opening))
    page.wait_human_turn()
    page.click("undo")
    shown = page.wait_position(START)
    assert "Engine stopped" in shown["status"]
    page.driver.execute_script("return new Promise(r => setTimeout(r, 800))")
    assert page.read()["position"] == str(START)  # the engine did not play again
    page.click("redo")
    page.wait_position(START.play(opening))


def test_the_status_says_the_engine_thinks_as_soon_as_it_does(page):
    page.choose(players="black", depth=30)
    page.click_square("f5")
    page.wait_for(lambda: page.read()["state"] == "thinking")
    page.click("stop")
    page.wait_for(lambda: "Engine stopped" in page.read()["status"], timeout=5)
    page.click("go")
    shown = page.read()
    assert shown["state"] == "thinking" and "the engine is thinking" in shown["status"]
    page.click("stop")


def test_squares_are_played_from_the_keyboard_and_have_names(page):
    from selenium.webdriver.common.keys import Keys

    page.choose(players="both")
    page.click("new")
    page.wait_position(START)
    labels = page.driver.execute_script(
        "return Object.fromEntries([...document.querySelectorAll('#board .cell')]"
        ".map(c => [c.dataset.square, c.getAttribute('aria-label')]))"
    )
    assert labels["d3"] == "d3, empty, legal move" and labels["d4"] == "d4, white disc"
    assert labels["a1"] == "a1, empty"
    # One square takes the Tab; arrows move; Enter plays.
    focusable = page.driver.execute_script(
        "return [...document.querySelectorAll('#board .cell')].filter(c => c.tabIndex === 0)"
        ".map(c => c.dataset.square)"
    )
    assert focusable == ["d3"]
    page.driver.execute_script("document.getElementById('sq-d3').focus()")
    active = page.driver.switch_to.active_element
    active.send_keys(Keys.ARROW_DOWN)
    active = page.driver.switch_to.active_element
    active.send_keys(Keys.ARROW_LEFT)
    active = page.driver.switch_to.active_element
    assert active.get_attribute("data-square") == "c4"
    active.send_keys(Keys.ENTER)
    shown = page.wait_position(START.play("c4"))
    assert shown["record"] == "c4"
    label = page.driver.find_element("id", "sq-c4").get_attribute("aria-label")
    assert label == "c4, black disc"
    # The number inputs say what they hold and in what unit.
    assert page.driver.find_element("id", "depth").get_attribute("aria-label") == (
        "Search depth in plies"
    )
    assert page.driver.find_element("id", "time").get_attribute("aria-label") == "Seconds per move"

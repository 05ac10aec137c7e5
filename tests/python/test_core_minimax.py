"""Search results of _flankmind.minimax_moves, checked against known values
and, call sequence by call sequence, against the reference model."""

import copy
import math

import model
import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, initialize, multiple, rule
from model import apply_move, empty_board, legal_moves, opponent, start_board

import _flankmind

INF = math.inf
START_MOVES_1 = [(3, 2), (2, 3), (5, 4), (4, 5)]
START_MOVES_2 = [(4, 2), (5, 3), (2, 4), (3, 5)]


def board_with(*cells):
    """Empty board with (col, row, value) cells set."""
    board = empty_board()
    for col, row, value in cells:
        board[row][col] = value
    return board


def play(board, moves):
    """Plays (side, col, row) moves, asserting each is legal."""
    board = copy.deepcopy(board)
    for side, col, row in moves:
        legal, _ = apply_move(board, side, col, row)
        assert legal
    return board


def full_board(side1_rows):
    return [[1 if r < side1_rows else 2] * 8 for r in range(8)]


# Side 1 has exactly one move, (2, 0) along row 0 / (0, 2) down column 0;
# afterwards side 2 has no disc left and the game is scored as won.
ROW_PAIR = board_with((0, 0, 1), (1, 0, 2))
COLUMN_PAIR = board_with((0, 0, 1), (0, 1, 2))


@pytest.fixture(params=["module", "model"])
def impl(request, fm):
    """The module, or the model it is differentially tested against."""
    return fm if request.param == "module" else model.Engine()


@pytest.mark.parametrize(
    "board, player, depth, expected",
    [
        (start_board(), 1, 1, {"moves": START_MOVES_1, "val": -35.53583333333333}),
        (start_board(), 2, 1, {"moves": START_MOVES_2, "val": 35.53583333333333}),
        (start_board(), 1, 2, {"moves": START_MOVES_1, "val": -14.566666666666666}),
        # one legal move; the placed disc at board[r][c] comes back as (c, r)
        (ROW_PAIR, 1, 1, {"moves": [(2, 0)], "val": 100003.0}),
        (COLUMN_PAIR, 1, 3, {"moves": [(0, 2)], "val": 100003.0}),
        # side to move blocked although the opponent could move: the line ends
        (ROW_PAIR, 2, 3, {"moves": [], "val": 0.0}),
        (full_board(5), 1, 2, {"moves": [], "val": 100016.0}),
        (full_board(3), 2, 1, {"moves": [], "val": -100016.0}),
        (empty_board(), 1, 3, {"moves": [], "val": 0.0}),
        # depth 0: the static evaluation; side 0 skips the terminal test
        (start_board(), 1, 0, {"moves": [], "val": 0.0}),
        (full_board(5), 0, 0, {"moves": [], "val": 244.0}),
        (ROW_PAIR, 0, 0, {"moves": [], "val": 1215.0}),
        (play(start_board(), [(1, 3, 2)]), 2, 0, {"moves": [], "val": -35.53583333333333}),
    ],
)
def test_known_results(impl, board, player, depth, expected):
    result = impl.minimax_moves(board, player, depth, -INF, INF)
    assert result == expected
    assert list(result) == ["moves", "val"]
    assert type(result["val"]) is float
    assert type(result["moves"]) is list
    assert all(type(m) is tuple and [type(v) for v in m] == [int, int] for m in result["moves"])


def test_depth_zero_neither_reads_nor_writes_the_table(fm, primed):
    # the primed entry for this very position passes any depth test at 0,
    # so an implementation that probed would answer with it
    for window in [(-INF, INF), (5.0, -5.0), (INF, -INF)]:
        assert fm.minimax_moves(start_board(), 1, 0, *window) == {"moves": [], "val": 0.0}
    assert primed()


@pytest.mark.parametrize(
    "window", [(0.0, 0.0), (5.0, -5.0), (INF, -INF), (-INF, -INF), (-30.0, -40.0)]
)
@pytest.mark.parametrize("depth", [1, 2, 3])
def test_closed_window_searches_only_the_first_child(fm, ref, window, depth):
    expected = ref.minimax_moves(start_board(), 1, depth, *window)
    result = fm.minimax_moves(start_board(), 1, depth, *window)
    assert result == expected
    # all four replies score alike, so the first in generation order goes first
    assert result["moves"] == [(3, 2)]
    # the stored bound closes the same window again and answers the repeat
    assert fm.minimax_moves(start_board(), 1, depth, *window) == expected


class TestTableAcrossCalls:
    def test_deeper_entry_answers_a_shallower_request(self, fm, ref):
        fresh = ref.minimax_moves(start_board(), 1, 1, -INF, INF)
        deep = ref.minimax_moves(start_board(), 1, 3, -INF, INF)
        predicted = ref.minimax_moves(start_board(), 1, 1, -INF, INF)
        assert predicted == deep != fresh

        assert fm.minimax_moves(start_board(), 1, 3, -INF, INF) == deep
        assert fm.minimax_moves(start_board(), 1, 1, -INF, INF) == predicted
        fm.init()
        assert fm.minimax_moves(start_board(), 1, 1, -INF, INF) == fresh

    def test_shallower_entry_is_ignored(self, fm, ref):
        fm.minimax_moves(start_board(), 1, 1, -INF, INF)
        assert fm.minimax_moves(start_board(), 1, 2, -INF, INF) == ref.minimax_moves(
            start_board(), 1, 2, -INF, INF
        )

    def test_entries_of_inner_nodes_serve_later_requests(self, fm, ref):
        child = play(start_board(), [(1, 3, 2)])
        for impl in (fm, ref):
            impl.minimax_moves(start_board(), 1, 3, -INF, INF)
        # the depth-3 search stored this child at depth 2, under its window
        expected = ref.minimax_moves(child, 2, 2, -INF, INF)
        assert fm.minimax_moves(child, 2, 2, -INF, INF) == expected

    @pytest.mark.parametrize(
        "line, side, depth, reply",
        [
            # side 1 to move: the second child returns exactly alpha
            pytest.param([], 1, 3, (2, 3), id="upper-bound"),
            # side 2 to move: a child returns exactly beta
            pytest.param([(1, 3, 2), (2, 4, 2), (1, 5, 1)], 2, 2, (2, 5), id="lower-bound"),
        ],
    )
    def test_child_cut_off_at_the_window_edge_stores_a_bound(
        self, fm, ref, line, side, depth, reply
    ):
        # A bound must not answer a later full-window request as if exact:
        # the request is searched afresh and gets the true value and ties.
        root = play(start_board(), line)
        child = play(root, [(side, *reply)])
        for impl in (fm, ref):
            impl.minimax_moves(root, side, depth, -INF, INF)
        expected = ref.minimax_moves(child, opponent(side), 1, -INF, INF)
        assert expected == model.Engine().minimax_moves(child, opponent(side), 1, -INF, INF)
        assert fm.minimax_moves(child, opponent(side), 1, -INF, INF) == expected

    def test_flipped_odd_cell_gives_the_child_another_hash(self, fm, ref):
        # 3 is an opponent's disc to side 1, so (3, 2) flips it. Inside the
        # search the child's hash also drops a side-2 key that the root's
        # hash never held, so the entry stored for the child is not found
        # from the child's own board.
        board = start_board()
        board[3][3] = 3
        child = play(board, [(1, 3, 2)])
        for impl in (fm, ref):
            impl.minimax_moves(board, 1, 3, -INF, INF)
        expected = ref.minimax_moves(child, 2, 1, -INF, INF)
        assert expected == model.Engine().minimax_moves(child, 2, 1, -INF, INF)
        assert expected != model.Engine().minimax_moves(child, 2, 2, -INF, INF)
        assert fm.minimax_moves(child, 2, 1, -INF, INF) == expected

    @pytest.mark.parametrize(
        "odd_board, odd_player, player",
        [
            # any side but 1 takes side 2's to-move key
            pytest.param(start_board(), 0, 2, id="side-0-as-side-2"),
            # a cell of 3 adds no key; here it gives side 1 other moves
            pytest.param(
                board_with((3, 3, 2), (4, 4, 2), (4, 3, 1), (3, 4, 1), (2, 1, 3)),
                1,
                1,
                id="cell-3-as-empty",
            ),
        ],
    )
    def test_odd_input_shares_entries_with_a_valid_position(
        self, fm, ref, odd_board, odd_player, player
    ):
        # Hashed like the valid position, the odd request leaves its entry
        # under that position's hash, and the valid request is answered from
        # it: documented behaviour, which only init() clears.
        odd = fm.minimax_moves(odd_board, odd_player, 3, -INF, INF)
        fresh = ref.minimax_moves(start_board(), player, 3, -INF, INF)
        assert odd != fresh
        assert fm.minimax_moves(start_board(), player, 3, -INF, INF) == odd
        fm.init()
        assert fm.minimax_moves(start_board(), player, 3, -INF, INF) == fresh

    def test_side_0_entry_lists_moves_side_2_cannot_play(self, fm):
        fm.minimax_moves(start_board(), 0, 3, -INF, INF)
        moves = fm.minimax_moves(start_board(), 2, 3, -INF, INF)["moves"]
        assert len(moves) == 8 and (3, 2) in moves
        assert (3, 2) not in legal_moves(start_board(), 2)

    @pytest.mark.parametrize(
        "board, player, depth, window",
        [
            (start_board(), 1, 3, (-INF, INF)),
            (start_board(), 2, 2, (-10.0, 10.0)),
            (start_board(), 1, 2, (-20.0, -15.0)),
            (start_board(), 1, 2, (-14.0, 0.0)),
            (play(start_board(), [(1, 3, 2), (2, 2, 2)]), 1, 3, (0.0, 0.0)),
        ],
    )
    def test_identical_request_is_answered_alike(self, fm, ref, board, player, depth, window):
        expected = ref.minimax_moves(board, player, depth, *window)
        assert ref.minimax_moves(board, player, depth, *window) == expected
        assert fm.minimax_moves(board, player, depth, *window) == expected
        assert fm.minimax_moves(board, player, depth, *window) == expected


class TestRejectedBeforeSearch:
    @pytest.mark.parametrize("depth", [-1, -2, -2147483648])
    def test_negative_depth(self, fm, primed, depth):
        # primed: an implementation that let -1 through would be answered by
        # the stored entry at once instead of searching forever
        with pytest.raises(ValueError, match="depth"):
            fm.minimax_moves(start_board(), 1, depth, -INF, INF)
        assert primed()

    @pytest.mark.parametrize(
        "board",
        [
            pytest.param([], id="no-rows"),
            pytest.param(start_board()[:7], id="7-rows"),
            pytest.param(start_board()[:3] + [[0] * 7] + start_board()[4:], id="short-row-3"),
            pytest.param(start_board()[:7] + [[]] + [[0] * 8] * 3, id="empty-row-7"),
            pytest.param([[0] * 8] * 7 + [[0] * 7], id="short-last-row"),
        ],
    )
    def test_short_board(self, fm, primed, board):
        with pytest.raises(ValueError):
            fm.minimax_moves(board, 1, 1, -INF, INF)
        assert primed()

    def test_rows_beyond_the_eighth_may_be_short(self, fm, ref):
        board = start_board() + [[], [1]]
        assert fm.minimax_moves(board, 1, 1, -INF, INF) == ref.minimax_moves(
            start_board(), 1, 1, -INF, INF
        )


# -- differential testing against the model ---------------------------------


@st.composite
def reachable_boards(draw, max_plies=40):
    """Positions of real games from the start, a blocked side passing."""
    board = start_board()
    side = 1
    for _ in range(draw(st.integers(0, max_plies))):
        moves = legal_moves(board, side)
        if not moves:
            side = opponent(side)
            moves = legal_moves(board, side)
            if not moves:
                break
        col, row = draw(st.sampled_from(moves))
        apply_move(board, side, col, row)
        side = opponent(side)
    return board


@st.composite
def odd_boards(draw):
    """Reachable positions with some cells holding values no side owns."""
    board = draw(reachable_boards())
    for _ in range(draw(st.integers(1, 6))):
        col, row = draw(st.integers(0, 7)), draw(st.integers(0, 7))
        board[row][col] = draw(st.sampled_from([3, -1]))
    return board


boards = st.one_of(reachable_boards(), odd_boards())
players = st.sampled_from([1, 2, 1, 2, 0, 3])
depths = st.sampled_from([0, 1, 1, 2, 2, 3])
bounds = st.one_of(
    st.sampled_from([-INF, INF, 0.0, 100000.0, -100000.0, -35.53583333333333]),
    st.floats(-150.0, 150.0),
)
windows = st.one_of(
    st.just((-INF, INF)),
    st.tuples(bounds, bounds).map(sorted).map(tuple),
    st.tuples(bounds, bounds),
)


class ModuleAgainstModel(RuleBasedStateMachine):
    """Arbitrary call sequences; the module and the model must answer alike,
    including where entries left by earlier calls answer later ones."""

    positions = Bundle("positions")

    def __init__(self):
        super().__init__()
        _flankmind.init()
        self.model = model.Engine()
        self.last = None

    @initialize(target=positions, board=boards)
    def first_position(self, board):
        return board

    @rule(target=positions, board=boards)
    def add_position(self, board):
        return board

    @rule(target=positions, board=positions, side=st.sampled_from([1, 2]), data=st.data())
    def add_successor(self, board, side, data):
        # successors of searched positions meet entries of inner nodes
        moves = legal_moves(board, side)
        if not moves:
            return multiple()
        col, row = data.draw(st.sampled_from(moves))
        child = copy.deepcopy(board)
        apply_move(child, side, col, row)
        return child

    @rule(board=positions, player=players, depth=depths, window=windows)
    def search(self, board, player, depth, window):
        self.check(board, player, depth, window)

    @rule()
    def repeat_last_search(self):
        if self.last is not None:
            self.check(*self.last)

    @rule(data=st.data())
    def search_successor_of_last(self, data):
        # meets the entries the last search left for its children, also
        # where the children's incremental hashes differ from their own
        if self.last is None:
            return
        board, player, depth, _ = self.last
        moves = legal_moves(board, player)
        if not moves or depth < 2:
            return
        col, row = data.draw(st.sampled_from(moves))
        child = copy.deepcopy(board)
        apply_move(child, player, col, row)
        child_depth = data.draw(st.integers(1, depth - 1))
        self.check(child, opponent(player), child_depth, data.draw(windows))

    @rule(
        kind=st.sampled_from(["at", "below", "above", "just-below", "just-above", "around"]),
        depth=depths,
    )
    def search_again_around_last_value(self, kind, depth):
        # bounds equal to a stored value decide between the inclusive and
        # the strict comparisons of the table and the cut-off
        if self.last is None:
            return
        v = self.last_value
        window = {
            "at": (v, v),
            "below": (-INF, v),
            "above": (v, INF),
            "just-below": (v - 1.0, v),
            "just-above": (v, v + 1.0),
            "around": (v - 0.5, v + 0.5),
        }[kind]
        self.check(self.last[0], self.last[1], depth, window)

    @rule()
    def init(self):
        _flankmind.init()
        self.model.init()

    def check(self, board, player, depth, window):
        before = copy.deepcopy(board)
        expected = self.model.minimax_moves(board, player, depth, *window)
        result = _flankmind.minimax_moves(board, player, depth, *window)
        self.last, self.last_value = (board, player, depth, window), expected["val"]
        assert result == expected
        assert list(result) == ["moves", "val"] and type(result["val"]) is float
        assert board == before


TestModuleAgainstModel = ModuleAgainstModel.TestCase
TestModuleAgainstModel.settings = settings(max_examples=200, stateful_step_count=20, deadline=None)

"""Positions that several test files share, in the package's notation."""

# White to move has no legal move; black, after the pass, has five.
WHITE_PASSES = "XXXXXXXXXXXXXXXOXXXOOXOOXXXOXO-OXOOXOOOOXOOOOXO-X-OOOOXX----OXXX O"


def random_endgames(empties, count, seed):
    """`count` positions with `empties` empty squares and a move to play,
    from seeded random games."""
    import random

    from flankmind import Position

    rng = random.Random(seed)
    out = []
    while len(out) < count:
        position = Position.start()
        while position.empties() > empties and not position.is_game_over():
            position = (
                position.pass_turn()
                if position.must_pass()
                else position.play(rng.choice(position.legal_moves()))
            )
        if position.empties() == empties and position.has_moves():
            out.append(position)
    return out

"""The search worker of `pool.Runner`: one JSON request per line in, one
result per line out, until end of input."""

import json
import sys

from .pool import search
from .solve import solve


def serve() -> None:
    for line in sys.stdin:
        request = json.loads(line)
        if "solve" in request:
            solution = solve(request["solve"], all_moves=request["all"])
            reply = {
                "score": solution.score,
                "best": list(solution.best),
                "moves": list(solution.moves.items()),
                "nodes": solution.nodes,
                "seconds": solution.seconds,
            }
        else:
            found = search(request["rows"], request["side"], request["depth"])
            # json writes floats with repr, which reads back bit for bit.
            reply = {"moves": found["moves"], "val": found["val"]}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    serve()

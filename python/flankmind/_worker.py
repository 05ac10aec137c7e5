"""The search worker of `clock.Runner`: one JSON request per line in, one
result per line out, until end of input."""

import json
import sys

from .clock import search


def serve() -> None:
    for line in sys.stdin:
        request = json.loads(line)
        found = search(request["rows"], request["side"], request["depth"])
        # json writes floats with repr, which reads back bit for bit.
        sys.stdout.write(json.dumps({"moves": found["moves"], "val": found["val"]}) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    serve()

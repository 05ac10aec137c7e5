"""The rules of the game outside the engine: positions, moves, passes and the
end of the game, square notation, and files of positions. Imports nothing
else of the package."""

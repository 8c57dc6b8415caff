// Intentionally empty: keeps a room that has no sources yet buildable.

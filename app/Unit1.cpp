// The window module; filled in with the window and its handlers.

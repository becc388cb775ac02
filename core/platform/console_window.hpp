#pragma once

namespace flash {

// Keeps a console window that the system opened for this program alone
// (Explorer starting it for an image dropped onto it) on the screen until
// its user has pressed Enter, or for a quarter of an hour at most, so the
// verdict can be read before the window closes. Where the program shares
// its console or terminal, or reads no console, it returns at once.
void hold_own_console_window();

}  // namespace flash

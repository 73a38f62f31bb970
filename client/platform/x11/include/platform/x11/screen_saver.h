#pragma once
// Keeping the display awake on the session's X display: the screen saver is suspended and its
// timeout set to 0 while asked, and the saved settings come back when the request ends. One
// request for the whole process (the native library and the runner share it).

namespace platform::x11 {

class Connection;

// True while the display's screen saver is on; false without the MIT-SCREEN-SAVER extension.
bool screen_saver_on(Connection& conn);

// true: keep awake (also resets the idle timer); false: back to the saved settings. False when
// the display cannot be opened or has no MIT-SCREEN-SAVER extension.
bool keep_display_awake(bool active);

}  // namespace platform::x11

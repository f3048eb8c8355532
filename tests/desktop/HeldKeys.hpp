#pragma once
// Holding and reading keys on the test display, as a user's fingers would, for desktop tests.

namespace lark::testing_desktop {

// Presses (down) or releases a key named by its keysym ("Alt_L") through XTest.
bool fakeKey(const char* keysym, bool down);
// Whether the X server has that key down now.
bool isKeyDown(const char* keysym);

}  // namespace lark::testing_desktop
